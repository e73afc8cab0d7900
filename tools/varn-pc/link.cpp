/*
 * Carries bytes between the PC and the phone over a serial device or a TCP socket, and pairs a
 * request with its framed reply. A Link is opened first; its later calls share one descriptor and
 * report trouble through gone_ and timed_out_, which open() clears. transact() drains leftovers,
 * sends the request, then appends what receive() returns to one buffer and judges that buffer from
 * its front, cutting off replies to other requests until its own is complete. Where the reply's
 * text ends is decided by a PayloadEnd function. The escaping functions at the end hold no link
 * state and turn bytes into printable text and back.
 */
#include "link.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <thread>

namespace varn_pc {

namespace {

constexpr std::string_view kOk = "\r\nOK\r\n";
constexpr std::string_view kError = "\r\nERROR\r\n";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Why this user may not open a device, when its group tells.
std::string access_hint(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !(S_ISCHR(st.st_mode))) return "";
    // Without a group entry the numeric id stands in for the name. The next test leaves out the
    // advice to join when the group is root's or has no read permission, since joining would not
    // help.
    group* g = getgrgid(st.st_gid);
    std::string name = g ? g->gr_name : std::to_string(st.st_gid);
    if (st.st_gid == 0 || !(st.st_mode & S_IRGRP)) return " (only its owner may open it)";
    return " (the device belongs to group '" + name + "': add yourself to it, e.g. 'sudo usermod -aG " + name +
           " $USER', and log in again)";
}

// Milliseconds from now until `until`, for poll: 0 once it has passed.
int poll_ms(Clock::time_point until) {
    auto now = Clock::now();
    if (until <= now) return 0;
    // The cast rounds down, so 0.4 ms left would become 0 and make the caller's loop spin; adding
    // 1 makes it wait 1 ms. A deadline of time_point::max() exceeds an int and is cut to INT_MAX.
    auto ms = std::chrono::duration_cast<Millis>(until - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Connects `s` to `a` by `until`: a host that never answers costs the
// command's time, not the system's connect time-out.
int connect_by(int s, const addrinfo* a, Clock::time_point until) {
    // The flags are kept so that the socket is blocking again afterwards, whether or not the
    // connection succeeded.
    int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    int err = 0;
    if (connect(s, a->ai_addr, a->ai_addrlen) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            int rc;
            // A signal restarts the wait with the time recomputed, so interruptions do not extend
            // it past `until`.
            while ((rc = poll(&p, 1, poll_ms(until))) < 0 && errno == EINTR) {
            }
            // A writable socket means only that the attempt has finished. SO_ERROR then replaces
            // EINPROGRESS in err with the outcome: 0 when connected, or an error such as
            // ECONNREFUSED.
            socklen_t len = sizeof err;
            if (rc == 0) err = ETIMEDOUT;
            else if (rc < 0 || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
    }
    fcntl(s, F_SETFL, flags);
    return err;
}

// The descriptor's O_NONBLOCK while it lives (the OBEX library shares the
// open file and wants it blocking).
class NonBlocking {
public:
    explicit NonBlocking(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
        if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~NonBlocking() {
        // Same test as in the constructor: a descriptor that was non-blocking beforehand stays so,
        // and one whose flags could not be read is left alone.
        if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags_);
    }
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;

private:
    int fd_, flags_;
};

}  // namespace

Link::~Link() {
    // A destructor's body runs before its members are destroyed, so the queue is dropped while fd_
    // is still open.
    if (fd_ && serial_ && timed_out_) tcflush(fd_.get(), TCOFLUSH);
}

std::string Link::open(const std::string& target, bool tcp) {
    // Reopening replaces the old descriptor, so its stuck output is dropped here, before
    // timed_out_ is cleared and the need for it forgotten.
    if (fd_ && serial_ && timed_out_) tcflush(fd_.get(), TCOFLUSH);
    gone_ = false;
    timed_out_ = false;
    if (!tcp) {
        // Opened without waiting for a carrier, then used blocking (reads only
        // after poll says there is something): the OBEX session shares the descriptor.
        fd_.reset(::open(target.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!fd_) {
            int err = errno;
            std::string why = target + ": " + strerror(err);
            return err == EACCES ? why + access_hint(target) : why;
        }
        fcntl(fd_.get(), F_SETFL, fcntl(fd_.get(), F_GETFL) & ~O_NONBLOCK);
        // The lock comes before any terminal setting, so a line held by another program that locks
        // it keeps its mode. LOCK_NB makes a held lock an immediate error instead of a wait.
        if (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) return target + ": in use by another program";
        termios tio{};
        if (tcgetattr(fd_.get(), &tio) != 0) return target + ": not a serial device";
        cfmakeraw(&tio);  // no echo, no line editing, no translation: bytes as they are
        // CLOCAL ignores the modem control lines, so a missing carrier does not matter; CREAD
        // turns the receiver on.
        tio.c_cflag |= CLOCAL | CREAD;
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
        if (tcsetattr(fd_.get(), TCSANOW, &tio) != 0) return target + ": cannot set raw mode: " + strerror(errno);
        // Bytes queued before raw mode took effect are discarded in both directions.
        tcflush(fd_.get(), TCIOFLUSH);
        serial_ = true;
        return "";
    }
    // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:5000"
    // gives host "[::1]", stripped to "::1" below, and port "5000". ":5000" means 127.0.0.1.
    size_t colon = target.rfind(':');
    if (colon == std::string::npos) return "TCP target must be HOST:PORT or :PORT";
    std::string host = colon == 0 ? "127.0.0.1" : target.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);  // [::1]
    std::string port = target.substr(colon + 1);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return target + ": " + gai_strerror(rc);
    std::string why = target + ": no address";
    // Addresses are tried in the resolver's order until one connects, and the attempts share
    // deadline_. On failure `why` tells the last connection error, or "no address" when no attempt
    // got as far as connecting.
    for (addrinfo* a = found; a; a = a->ai_next) {
        UniqueFd s(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!s) continue;
        if (int err = connect_by(s.get(), a, deadline_); err != 0) {
            why = target + ": " + strerror(err);
            continue;
        }
        int one = 1;
        // Short requests leave at once instead of being held back until earlier data is
        // acknowledged.
        setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = std::move(s);
        why.clear();
        break;
    }
    freeaddrinfo(found);
    serial_ = false;
    return why;
}

bool Link::send(std::string_view bytes, Clock::time_point until) {
    // A blocking descriptor could hold a write past `until`; here a full queue gives EAGAIN, and
    // the wait moves to poll, which has a time limit.
    NonBlocking nb(fd_.get());
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take part of the bytes, so `done` advances by what was taken. MSG_NOSIGNAL
        // turns a closed connection into an EPIPE error instead of a SIGPIPE that would end the
        // program; it exists for sockets only, hence the plain write for serial.
        ssize_t w = serial_ ? write(fd_.get(), bytes.data() + done, bytes.size() - done)
                            : ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && errno == EAGAIN) {
            // The phone takes nothing for now: wait for room, by the deadline.
            pollfd p{fd_.get(), POLLOUT, 0};
            int rc = poll(&p, 1, poll_ms(until));
            if (rc < 0 && errno == EINTR) continue;
            // Part of the request may have left already. timed_out_ records that more may be
            // queued, which a later open() or the destructor drops on a serial line.
            if (rc == 0) {
                timed_out_ = true;
                return false;
            }
            if (rc < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                gone_ = true;
                return false;
            }
        } else {
            gone_ = true;
            return false;
        }
    }
    return true;
}

std::string Link::receive(Millis wait) {
    pollfd p{fd_.get(), POLLIN, 0};
    // A negative time-out would make poll wait for ever, so it is raised to 0.
    int rc = poll(&p, 1, static_cast<int>(std::clamp<long long>(wait.count(), 0, INT_MAX)));
    // A poll error, such as an interruption by a signal, looks like a time-out here and does not
    // set gone_; a caller that must go on checks its own deadline and calls again.
    if (rc <= 0) return "";
    char buf[8192];
    ssize_t n = read(fd_.get(), buf, sizeof buf);
    if (n > 0) return std::string(buf, static_cast<size_t>(n));
    // Zero bytes after poll reported the descriptor ready means end of stream. EAGAIN and EINTR
    // are passing conditions and leave the link usable.
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) gone_ = true;
    return "";
}

std::string Link::drain(size_t most) {
    std::string out;
    // The size is checked before a read, not after, so the result can pass `most` by nearly one
    // read: with 4102 it holds at most 4101 + 8192 = 12293 bytes.
    while (out.size() < most) {
        std::string more = receive(Millis(0));
        if (more.empty()) break;
        out += more;
    }
    return out;
}

bool Link::flush_output() {
    if (!serial_) return true;
    // tcdrain could wait for ever on a line whose far end takes nothing.
    for (;;) {
        int queued = 0;
        // A device that cannot report its queue counts as empty, so the caller goes on instead of
        // waiting out the deadline.
        if (ioctl(fd_.get(), TIOCOUTQ, &queued) != 0 || queued <= 0) return true;
        if (Clock::now() >= deadline_) {
            timed_out_ = true;
            return false;
        }
        std::this_thread::sleep_for(Millis(5));
    }
}

std::optional<size_t> text_payload(std::string_view rest) {
    size_t pos = rest.find(kOk);
    if (pos == std::string_view::npos) return std::nullopt;
    return pos;
}

PayloadEnd key_payload(std::string_view heading) {
    // The returned function outlives this call, so it keeps its own copy of the heading and not
    // the view. Only the heading's length is used below.
    std::string h(heading);
    return [h](std::string_view rest) -> std::optional<size_t> {
        if (rest.size() < h.size() + 1) return std::nullopt;
        // The byte after the heading chooses the form. With a 10-byte heading, a quote there gives
        // a length of 30, possibly before those bytes have arrived. No search is made in that
        // case, so frame-like bytes inside cannot end the reply early.
        if (rest[h.size()] == '"') return h.size() + 20;  // the 20-byte key frame
        return text_payload(rest);
    };
}

namespace {

bool starts_with_nocase(std::string_view s, std::string_view p) {
    if (s.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
        if (tolower(static_cast<unsigned char>(s[i])) != tolower(static_cast<unsigned char>(p[i]))) return false;
    return true;
}

}  // namespace

size_t foreign_reply_length(std::string_view b) {
    if (starts_with(b, "NA")) return 2;
    if (starts_with(b, kOk)) return kOk.size();
    size_t ok = b.find(kOk), err = b.find(kError);
    // Whichever final line comes first ends the reply, so an ERROR reply followed directly by an
    // OK reply is not taken as one.
    if (err != std::string_view::npos && (ok == std::string_view::npos || err < ok)) return err + kError.size();
    if (ok == std::string_view::npos) return 0;
    size_t n = ok + kOk.size();
    // The catalogue carries an OK line of its own before the framing's.
    if (starts_with_nocase(b, "AT+PROF=?")) {
        // With fewer than six bytes after the first OK line, a second one can be neither seen nor
        // ruled out, so the reply counts as incomplete.
        if (b.size() < n + kOk.size()) return 0;
        if (b.substr(n, kOk.size()) == kOk) n += kOk.size();
    }
    return n;
}

Reply transact(Link& link, const std::string& request, const PayloadEnd& end, Millis timeout, const Skipped& skipped,
               bool na_answers) {
    Reply r;
    auto deadline = Clock::now() + timeout;
    // Leftovers are removed before sending, so that an old answer is not mistaken for the new one;
    // they are dropped even when nobody is told.
    if (std::string stale = link.drain(); !stale.empty() && skipped) skipped(stale);
    if (!link.send(request, deadline)) {
        r.status = link.gone() ? Reply::Gone : Reply::Timeout;
        return r;
    }
    bool saw_na = false;
    for (;;) {
        // One pass judges the front of the buffer. Leaving this loop means more bytes are needed;
        // going round again means a foreign reply was cut off and another may follow it.
        for (;;) {
            std::string_view buf = r.raw;
            if (buf.empty()) break;
            // The second half covers an echo that has arrived in part, such as "AT+" of a longer
            // request. This test precedes the one for bytes from 0x80 up, so an echoed request
            // that itself starts with such a byte is not reported as Relay.
            if (starts_with(buf, request) || (buf.size() < request.size() && starts_with(request, buf))) {
                if (buf.size() < request.size()) break;
                std::string_view rest = buf.substr(request.size());
                if (starts_with(rest, kError)) {
                    r.status = Reply::Error;
                    return r;
                }
                // The length may be known before the bytes are there, so the frame's six are
                // waited for as well. A 5-byte request with 3 bytes of text needs 14; raw is then
                // cut to 14. Garbled arises when a fixed length is not followed by the frame.
                if (std::optional<size_t> len = end(rest); len && rest.size() >= *len + kOk.size()) {
                    r.payload = std::string(rest.substr(0, *len));
                    r.status = rest.substr(*len, kOk.size()) == kOk ? Reply::Ok : Reply::Garbled;
                    r.raw.resize(request.size() + *len + kOk.size());
                    return r;
                }
                break;
            }
            if (starts_with(buf, "NA") && na_answers) {
                r.status = Reply::NA;
                return r;
            }
            if (starts_with(buf, kOk)) {  // a handler with nothing to say: no echo
                r.status = Reply::Ok;
                return r;
            }
            if (static_cast<unsigned char>(buf[0]) >= 0x80) {  // OBEX: no AT reply starts so
                r.status = Reply::Relay;
                return r;
            }
            // A reply to another request, late: skipped once complete.
            size_t n = foreign_reply_length(buf);
            if (!n) break;
            // Reached only when na_answers is false. The "NA" is skipped like other foreign
            // replies, but remembered in case nothing else comes before the deadline.
            if (n == 2 && starts_with(buf, "NA")) saw_na = true;
            if (skipped) skipped(std::string(buf.substr(0, n)));
            r.raw.erase(0, n);
        }
        // What is held is no complete reply: past the longest one, none will come.
        if (r.raw.size() > kMaxReply) {
            r.status = Reply::TooLong;
            return r;
        }
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left.count() <= 0) {
            // Refused after all: nothing but "NA" came.
            r.status = saw_na && r.raw.empty() ? Reply::NA : Reply::Timeout;
            if (r.status == Reply::NA) r.raw = "NA";
            return r;
        }
        // An empty result without gone() is no failure yet: the loop comes round and the deadline
        // test above decides.
        std::string more = link.receive(left);
        if (more.empty() && link.gone()) {
            r.status = Reply::Gone;
            return r;
        }
        r.raw += more;
    }
}

namespace {

void escape_byte(std::string& out, unsigned char c) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\\') out += "\\\\";
    else {
        char hex[5];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
    }
}

// The length of the UTF-8 sequence at the start of `s` when it is a
// well-formed one (no overlong form, no surrogate, at most U+10FFFF), else 0.
size_t utf8_length(std::string_view s) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    // C0 and C1 could only start overlong forms, and F5 upwards would exceed U+10FFFF, so they get
    // 0, as do continuation bytes.
    size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (n == 0 || s.size() < n) return 0;
    for (size_t i = 1; i < n; ++i)
        if ((b(i) & 0xc0) != 0x80) return 0;
    unsigned char second = b(1);
    // Some lead bytes narrow the range of the second: E0 and F0 exclude overlong forms, ED
    // surrogates (ED A0 80 would be U+D800), and F4 values above U+10FFFF.
    if ((c == 0xe0 && second < 0xa0) || (c == 0xed && second > 0x9f) || (c == 0xf0 && second < 0x90) ||
        (c == 0xf4 && second > 0x8f))
        return 0;
    return n;
}

std::string escape_for_people(std::string_view text, bool backslash) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            if (c == '\\' && backslash) out += "\\\\";
            else out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t n = c >= 0x80 ? utf8_length(text.substr(i)) : 0;
        // U+0080 to U+009F are control characters too (C2 80 to C2 9F).
        bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
        if (n && !c1) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        // A C1 character loses both its bytes to escapes: C2 85 becomes \xc2\x85. An invalid byte
        // is escaped alone, so reading resumes right after it: FF 41 gives \xff and then A.
        for (size_t k = 0; k < (c1 ? 2 : 1); ++k) escape_byte(out, static_cast<unsigned char>(text[i + k]));
        i += c1 ? 2 : 1;
    }
    return out;
}

}  // namespace

std::string escape(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x20 || c >= 0x7f || c == '\\') escape_byte(out, c);
        else out += static_cast<char>(c);
    }
    return out;
}

std::string escape_short(std::string_view bytes, size_t most) {
    if (bytes.size() <= most) return escape(bytes);
    // The cut is made before escaping, so `most` counts input bytes and no escape is split; the
    // printed text may be longer.
    return escape(bytes.substr(0, most)) + "... (" + std::to_string(bytes.size()) + " bytes)";
}

std::string escape_text(std::string_view text) { return escape_for_people(text, true); }

std::string terminal_safe(std::string_view line) { return escape_for_people(line, false); }

size_t text_width(std::string_view text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so C3 A9 counts as
        // one.
        return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }));
}

std::string unescape(std::string_view s, std::string& bad) {
    std::string out;
    bad.clear();
    // Setting bit 0x20 folds upper case to lower, so 'A' and 'a' both give 10. It holds for
    // hexadecimal digits only, which hex() checks first.
    auto hexval = [](char c) { return c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    auto hex = [&](size_t at) { return at < s.size() && isxdigit(static_cast<unsigned char>(s[at])); };
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        // A backslash at the very end yields a null character here, which matches no escape and so
        // ends in the error branch.
        char c = i + 1 < s.size() ? s[i + 1] : '\0';
        if (c == 'r' || c == 'n' || c == 't' || c == '\\' || c == '"' || c == '\'') {
            out += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
            ++i;
        } else if (c == 'x' && hex(i + 2) && hex(i + 3)) {
            out += static_cast<char>(hexval(s[i + 2]) * 16 + hexval(s[i + 3]));
            i += 3;
        } else {
            // The escape as typed: the backslash, its letter, and for \x what follows of it.
            bad = std::string(s.substr(i, c == 'x' ? 4 : 2));
            // An empty result is also right for empty input, so the caller must look at `bad` to
            // tell failure; what was decoded before the bad escape is discarded.
            return "";
        }
    }
    return out;
}

}  // namespace varn_pc
