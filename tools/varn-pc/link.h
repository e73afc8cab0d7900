// The PC's end of the link to the phone: a serial device (a USB serial port
// or the simulated phone's pseudo-terminal, used raw, without echo) or a TCP
// port, and the exchange of one framed request and its reply over it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace varn_pc {

using Millis = std::chrono::milliseconds;

class Link {
public:
    // "HOST:PORT" or ":PORT" with tcp, else a device path. Empty on success,
    // else why the device cannot be used.
    std::string open(const std::string& target, bool tcp);
    bool send(std::string_view bytes);
    // Reads what arrives within `wait` (at least one byte unless the time is up).
    // Empty on time-out; sets gone() when the far end closed.
    std::string receive(Millis wait);
    // Throws away whatever is waiting (left over from an earlier exchange).
    void drain();
    bool gone() const { return gone_; }
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
    bool serial_ = false;
    bool gone_ = false;
};

// How a reply ends: given the bytes after the echoed request, the length of
// the handler's text when it can be told yet (the framing's "\r\nOK\r\n" follows it).
using PayloadEnd = std::function<std::optional<size_t>(std::string_view rest)>;

// Text answers: up to the first "\r\nOK\r\n".
std::optional<size_t> text_payload(std::string_view rest);
// Answers of a fixed length after a heading, or one of a few fixed texts.
PayloadEnd key_payload(std::string_view heading);

struct Reply {
    enum Status { Ok, Error, NA, Timeout, Gone, Garbled };
    Status status = Timeout;
    std::string payload;  // the handler's text (without echo and framing)
    std::string raw;      // every byte received
};

// Sends `request` and reads its framed reply: the request echoed, the
// handler's text, then "\r\nOK\r\n"; "\r\nOK\r\n" alone; the request and
// "\r\nERROR\r\n"; or "NA".
Reply transact(Link& link, const std::string& request, const PayloadEnd& end, Millis timeout);

// Printable form of any bytes: \r \n \\ and \xHH for the rest.
std::string escape(std::string_view bytes);
// C escapes \r \n \t \\ \xHH in a command-line argument.
std::string unescape(std::string_view text);

}  // namespace varn_pc
