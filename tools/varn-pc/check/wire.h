// The checks' side of the link: bytes out, bytes in until a reply is
// complete or a deadline passes, and the few reply shapes the phone uses.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "check/check.h"
#include "link.h"

namespace varn_pc::check {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bytes after the last expected one that still belong to a reply arrive
// within this time; a reply is watched this long for anything more.
constexpr milliseconds kSettle{100};

constexpr std::string_view kOk = "\r\nOK\r\n";
// The most one read of the checks keeps: an OBEX packet, or a reply, and one read more.
constexpr size_t kMaxRead = kMaxObexPacket + kMaxReply;
constexpr std::string_view kError = "\r\nERROR\r\n";

// The signal that interrupted the run (SIGINT, SIGTERM, SIGHUP), 0 while
// none has: reads and pauses end at once, and the run stops after the check.
int interruption();
void interrupt(int signo);  // async-signal-safe

// What one check found.
struct Outcome {
    Status status = Status::Pass;
    std::string detail, expected, received;  // expected and received already escaped
};

Outcome pass(std::string note = "");
Outcome skip(std::string why);
// A failure with the bytes expected and received (escaped here).
Outcome fail(std::string why, std::string_view expected = {}, std::string_view received = {});
// A failure whose expectation is a description rather than bytes.
Outcome fail_shape(std::string why, std::string shape, std::string_view received);

// Given the bytes after the echoed request, the length of the handler's
// text once it can be told (the final "\r\nOK\r\n" follows it).
using TextLength = std::function<std::optional<size_t>(std::string_view rest)>;
std::optional<size_t> up_to_ok(std::string_view rest);

class Wire {
public:
    Wire(const Settings& s, Link& link) : s_(s), link_(link) {}
    // Opens the link again (a handset that restarted); empty on success, else why not.
    std::string reopen();
    bool gone() const { return link_.gone(); }

    // The check in progress may use the link until `deadline`: every read,
    // write and reopening of it.
    void set_deadline(Clock::time_point d) {
        deadline_ = d;
        link_.set_deadline(d);
    }
    Clock::time_point deadline() const { return deadline_; }
    bool expired() const { return Clock::now() >= deadline_; }
    // Sleeps up to `d`, never past the deadline.
    void pause(milliseconds d) const;

    void drain();
    bool send(std::string_view bytes);
    // Reads until done(bytes so far) holds, `wait` has passed, the deadline
    // has passed or the link went away.
    std::string read_until(const std::function<bool(std::string_view)>& done, milliseconds wait);
    // Whatever arrives within `wait`.
    std::string quiet(milliseconds wait);

    // Drains, sends `request` and reads its reply until it is `expected` or
    // can no longer become it; a complete reply is then watched for kSettle.
    std::string ask_exact(std::string_view request, std::string_view expected, milliseconds wait);

    // A reply framed as the request echoed, the handler's text and the final
    // "\r\nOK\r\n". On success `text` holds the handler's text; otherwise
    // the outcome says what came instead.
    struct Framed {
        bool ok = false;
        std::string text, raw;
        Outcome failure;
    };
    Framed ask_framed(std::string_view request, milliseconds wait, const TextLength& length = up_to_ok,
                      bool settle = true);

private:
    void trace(const char* dir, std::string_view bytes) const;

    const Settings& s_;
    Link& link_;
    Clock::time_point deadline_ = Clock::now();
};

// Why `got` is not `expected`, in words.
std::string how_differs(std::string_view expected, std::string_view got, milliseconds wait);
// One exchange whose reply is known byte for byte.
Outcome exact(Wire& w, std::string_view request, std::string_view expected, milliseconds wait);

bool starts_with(std::string_view s, std::string_view p);
bool ends_with(std::string_view s, std::string_view p);
std::string seconds_text(milliseconds d);

}  // namespace varn_pc::check
