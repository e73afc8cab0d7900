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
    // Reads and returns whatever is waiting (left over from an earlier exchange).
    std::string drain();
    // Waits until every byte written has left (a serial line's output queue).
    void flush_output();
    bool gone() const { return gone_; }
    bool serial() const { return serial_; }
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
    // Relay: OBEX bytes came back; the phone still relays the link to its OBEX server.
    enum Status { Ok, Error, NA, Timeout, Gone, Garbled, Relay };
    Status status = Timeout;
    std::string payload;  // the handler's text (without echo and framing)
    std::string raw;      // every byte received
};

// Told of the bytes of a reply that is not the one asked for (a late reply
// to an earlier request), which are skipped.
using Skipped = std::function<void(const std::string& bytes)>;

// Sends `request` and reads its framed reply: the request echoed, the
// handler's text, then "\r\nOK\r\n"; "\r\nOK\r\n" alone; the request and
// "\r\nERROR\r\n"; or "NA" (when `na_answers`: a request the phone knows
// is never answered so, and an "NA" before its reply answers something else).
// What was waiting before the request, and whole replies that come first and
// echo another request, are passed to `skipped`.
Reply transact(Link& link, const std::string& request, const PayloadEnd& end, Millis timeout,
               const Skipped& skipped = Skipped(), bool na_answers = true);

// The length of the complete reply to some other request at the start of
// `bytes` ("NA", "\r\nOK\r\n", an echo up to its OK or ERROR line), 0 while
// it is not complete yet.
size_t foreign_reply_length(std::string_view bytes);

// Printable form of any bytes: \r \n \\ and \xHH for the rest.
std::string escape(std::string_view bytes);
// The same for a log line: long runs are cut, with their length.
std::string escape_short(std::string_view bytes, size_t most = 512);
// C escapes \r \n \t \\ \" \' \xHH in a command-line argument; any other
// escape (or a \x without two hexadecimal digits) is put in `bad`, as typed.
std::string unescape(std::string_view text, std::string& bad);

}  // namespace varn_pc
