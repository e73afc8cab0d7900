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
using Clock = std::chrono::steady_clock;

// The most the phone sends in one reply: its 4096-byte reply buffer (the
// request echoed, then the handler's text) and the final "\r\nOK\r\n".
constexpr size_t kMaxReply = 4096 + 6;
// The longest OBEX packet (its length is 16 bits).
constexpr size_t kMaxObexPacket = 65535;

// Every wait on the link is bounded: reads by the time they are given,
// connecting, writes and flushes by the link's deadline (the command's
// bound) unless a call names its own. A phone that stops reading, or a peer
// that stalls, ends a write at the deadline instead of blocking it.
class Link {
public:
    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    // Output a stalled write left queued is dropped, so that closing a
    // serial device never waits for a phone that takes nothing.
    ~Link();

    // "HOST:PORT" or ":PORT" with tcp, else a device path. Empty on success,
    // else why the device cannot be used.
    std::string open(const std::string& target, bool tcp);
    void set_deadline(Clock::time_point d) { deadline_ = d; }
    Clock::time_point deadline() const { return deadline_; }
    // Writes all of `bytes` by the deadline (or `until`). False when the
    // time ran out (timed_out()) or the far end is gone (gone()).
    bool send(std::string_view bytes) { return send(bytes, deadline_); }
    bool send(std::string_view bytes, Clock::time_point until);
    // Reads what arrives within `wait` (at least one byte unless the time is up),
    // at most 8 KiB. Empty on time-out; sets gone() when the far end closed.
    std::string receive(Millis wait);
    // Reads whatever is waiting (left over from an earlier exchange), at most
    // about `most` bytes: a phone that sends without end cannot keep it reading.
    std::string drain(size_t most = kMaxReply);
    // Waits until every byte written has left (a serial line's output queue),
    // by the deadline; false when it did not.
    bool flush_output();
    bool gone() const { return gone_; }
    bool timed_out() const { return timed_out_; }
    bool serial() const { return serial_; }
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
    bool serial_ = false;
    bool gone_ = false;
    bool timed_out_ = false;  // a write or flush gave up: output may be queued
    Clock::time_point deadline_ = Clock::time_point::max();
};

// The deadline of a link for as long as it lives, then the one before.
class LinkDeadline {
public:
    LinkDeadline(Link& link, Clock::time_point d) : link_(link), before_(link.deadline()) { link.set_deadline(d); }
    ~LinkDeadline() { link_.set_deadline(before_); }
    LinkDeadline(const LinkDeadline&) = delete;
    LinkDeadline& operator=(const LinkDeadline&) = delete;

private:
    Link& link_;
    Clock::time_point before_;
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
    // TooLong: more bytes came than any reply can hold (kMaxReply), and no frame.
    enum Status { Ok, Error, NA, Timeout, Gone, Garbled, Relay, TooLong };
    Status status = Timeout;
    std::string payload;  // the handler's text (without echo and framing)
    std::string raw;      // every byte received (at most a reply and one read more)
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
// The same for a message: bytes past `most` are cut, and the length told
// ("...\r\nOK... (12345 bytes)").
std::string escape_short(std::string_view bytes, size_t most = 64);
// The phone's text for people (a table, a listing, a message): printable
// characters as they are, UTF-8 included; control characters (C0, DEL and
// C1, also written in UTF-8), bytes that are not UTF-8 and the backslash
// escaped as escape() writes them.
std::string escape_text(std::string_view text);
// A line for a terminal that may hold text escaped already: the same, but
// backslashes are left alone.
std::string terminal_safe(std::string_view line);
// The columns a text made by escape_text fills: its characters, not its bytes.
size_t text_width(std::string_view text);
// C escapes \r \n \t \\ \" \' \xHH in a command-line argument; any other
// escape (or a \x without two hexadecimal digits) is put in `bad`, as typed.
std::string unescape(std::string_view text, std::string& bad);

}  // namespace varn_pc
