// The data-router's side of the daemon's link, for the programs that play it:
// the tests, the simulated phone's peer and the benchmark. A listening local
// socket the daemon connects to, the accepted connection with its own
// descriptor, and reads bounded in time that stop at the end of a reply
// frame rather than after a quiet time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace varn_peer {

using Millis = std::chrono::milliseconds;

// ---- the daemon's replies -----------------------------------------------------

// What a request gets from the daemon outside a relay, told by its bytes
// alone: nothing (dropped at End of Text or over 4094 bytes, a stray OBEX
// Disconnect, the relay's start, the restart into download mode), "NA"
// (short or unknown input), or a framed reply.
enum class Answer { Nothing, NA, Framed };
Answer answer_to(std::string_view request);

// The length of the whole reply to `request` at the start of `bytes`: "NA";
// "\r\nOK\r\n" alone; "OK UMS : 0" and the OK; the echo and "\r\nERROR\r\n";
// the echo, the handler's text and the final "\r\nOK\r\n", where the text's
// end is told by its command (a profile chunk carries any bytes, the
// catalogue its own OK line, a key frame 16 raw bytes). 0 while more must
// come; kStray when the bytes cannot begin that reply.
constexpr size_t kStray = static_cast<size_t>(-1);
size_t reply_length(std::string_view request, std::string_view bytes);

// ---- sockets ------------------------------------------------------------------

// "<root>/data/.socket_stream", where the daemon looks for its peer.
std::string socket_path(std::string_view root);

// A local stream socket listening at `path` (anything there is replaced),
// open to every user: the daemon runs as the system user when started by
// root. Empty on failure, with the reason in `error`.
UniqueFd listen_local(const std::string& path, std::string& error, int backlog = 4);
// The next connection within `wait`; empty on time-out.
UniqueFd accept_within(int listen_fd, Millis wait);
// The process at the other end of a local connection, 0 when unknown.
pid_t peer_pid(int fd);

// Writes all of `bytes`, waiting up to `wait` whenever the far end reads
// nothing. False when it went away or stalled.
bool send_all(int fd, std::string_view bytes, Millis wait = Millis(5000));

// ---- a connection ---------------------------------------------------------------

// The accepted connection. Bytes received past what a read returned (the
// start of a later reply) are kept for the next read.
class Connection {
public:
    Connection() = default;
    explicit Connection(UniqueFd fd) : fd_(std::move(fd)) {}

    int fd() const { return fd_.get(); }
    bool open() const { return fd_.valid(); }
    // The daemon closed its end during the last read.
    bool closed() const { return closed_; }
    void close() {
        fd_.reset();
        pending_.clear();
    }

    bool send(std::string_view bytes) { return send_all(fd_.get(), bytes); }
    // Waits until the daemon has read every byte sent (the link's queue is
    // empty): a request it answers with nothing has then been taken on its
    // own, and the next one cannot join it. False when `limit` passed first.
    bool wait_taken(Millis limit) const;
    // What is kept, else one receive within `wait`; empty on time-out or close.
    std::string receive(Millis wait);
    // Exactly `n` bytes, or fewer when `limit` passes or the link closes.
    std::string receive_n(size_t n, Millis limit);
    // Everything until nothing arrives for `quiet` (at most `limit` in all):
    // for showing that nothing follows, and for bytes of no known frame.
    std::string receive_quiet(Millis quiet, Millis limit);

    // The reply to `request` (already sent), up to its final framing.
    struct Reply {
        std::string bytes;
        bool complete = false;  // false: the time passed, the link closed or a stray came
    };
    Reply receive_reply(std::string_view request, Millis limit);

private:
    std::string take_pending(size_t most = static_cast<size_t>(-1));

    UniqueFd fd_;
    std::string pending_;
    bool closed_ = false;
};

}  // namespace varn_peer
