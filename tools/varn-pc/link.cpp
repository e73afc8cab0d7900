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
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace varn_pc {

namespace {

constexpr std::string_view kOk = "\r\nOK\r\n";
constexpr std::string_view kError = "\r\nERROR\r\n";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Why this user may not open a device, when its group tells.
std::string access_hint(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !(S_ISCHR(st.st_mode))) return "";
    group* g = getgrgid(st.st_gid);
    std::string name = g ? g->gr_name : std::to_string(st.st_gid);
    if (st.st_gid == 0 || !(st.st_mode & S_IRGRP)) return " (only its owner may open it)";
    return " (the device belongs to group '" + name + "': add yourself to it, e.g. 'sudo usermod -aG " + name +
           " $USER', and log in again)";
}

}  // namespace

std::string Link::open(const std::string& target, bool tcp) {
    gone_ = false;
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
        if (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) return target + ": in use by another program";
        termios tio{};
        if (tcgetattr(fd_.get(), &tio) != 0) return target + ": not a serial device";
        cfmakeraw(&tio);  // no echo, no line editing, no translation: bytes as they are
        tio.c_cflag |= CLOCAL | CREAD;
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
        if (tcsetattr(fd_.get(), TCSANOW, &tio) != 0) return target + ": cannot set raw mode: " + strerror(errno);
        tcflush(fd_.get(), TCIOFLUSH);
        serial_ = true;
        return "";
    }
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
    for (addrinfo* a = found; a; a = a->ai_next) {
        UniqueFd s(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!s) continue;
        if (connect(s.get(), a->ai_addr, a->ai_addrlen) != 0) {
            why = target + ": " + strerror(errno);
            continue;
        }
        int one = 1;
        setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = std::move(s);
        why.clear();
        break;
    }
    freeaddrinfo(found);
    serial_ = false;
    return why;
}

bool Link::send(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = serial_ ? write(fd_.get(), bytes.data() + done, bytes.size() - done)
                            : ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd_.get(), POLLOUT, 0};
            if (poll(&p, 1, 5000) <= 0) return false;
        } else {
            gone_ = true;
            return false;
        }
    }
    return true;
}

std::string Link::receive(Millis wait) {
    pollfd p{fd_.get(), POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(wait.count()));
    if (rc <= 0) return "";
    char buf[8192];
    ssize_t n = read(fd_.get(), buf, sizeof buf);
    if (n > 0) return std::string(buf, static_cast<size_t>(n));
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) gone_ = true;
    return "";
}

std::string Link::drain() {
    std::string out;
    for (std::string more; !(more = receive(Millis(0))).empty();) out += more;
    return out;
}

void Link::flush_output() {
    if (serial_) tcdrain(fd_.get());
}

std::optional<size_t> text_payload(std::string_view rest) {
    size_t pos = rest.find(kOk);
    if (pos == std::string_view::npos) return std::nullopt;
    return pos;
}

PayloadEnd key_payload(std::string_view heading) {
    std::string h(heading);
    return [h](std::string_view rest) -> std::optional<size_t> {
        if (rest.size() < h.size() + 1) return std::nullopt;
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
    if (err != std::string_view::npos && (ok == std::string_view::npos || err < ok)) return err + kError.size();
    if (ok == std::string_view::npos) return 0;
    size_t n = ok + kOk.size();
    // The catalogue carries an OK line of its own before the framing's.
    if (starts_with_nocase(b, "AT+PROF=?")) {
        if (b.size() < n + kOk.size()) return 0;
        if (b.substr(n, kOk.size()) == kOk) n += kOk.size();
    }
    return n;
}

Reply transact(Link& link, const std::string& request, const PayloadEnd& end, Millis timeout, const Skipped& skipped,
               bool na_answers) {
    Reply r;
    if (std::string stale = link.drain(); !stale.empty() && skipped) skipped(stale);
    if (!link.send(request)) {
        r.status = Reply::Gone;
        return r;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool saw_na = false;
    for (;;) {
        for (;;) {
            std::string_view buf = r.raw;
            if (buf.empty()) break;
            if (starts_with(buf, request) || (buf.size() < request.size() && starts_with(request, buf))) {
                if (buf.size() < request.size()) break;
                std::string_view rest = buf.substr(request.size());
                if (starts_with(rest, kError)) {
                    r.status = Reply::Error;
                    return r;
                }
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
            if (n == 2 && starts_with(buf, "NA")) saw_na = true;
            if (skipped) skipped(std::string(buf.substr(0, n)));
            r.raw.erase(0, n);
        }
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // Refused after all: nothing but "NA" came.
            r.status = saw_na && r.raw.empty() ? Reply::NA : Reply::Timeout;
            if (r.status == Reply::NA) r.raw = "NA";
            return r;
        }
        std::string more = link.receive(left);
        if (more.empty() && link.gone()) {
            r.status = Reply::Gone;
            return r;
        }
        r.raw += more;
    }
}

std::string escape(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else out += static_cast<char>(c);
    }
    return out;
}

std::string escape_short(std::string_view bytes, size_t most) {
    if (bytes.size() <= most) return escape(bytes);
    return escape(bytes.substr(0, most)) + "... (" + std::to_string(bytes.size()) + " bytes)";
}

std::string unescape(std::string_view s, std::string& bad) {
    std::string out;
    bad.clear();
    auto hexval = [](char c) { return c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    auto hex = [&](size_t at) { return at < s.size() && isxdigit(static_cast<unsigned char>(s[at])); };
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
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
            return "";
        }
    }
    return out;
}

}  // namespace varn_pc
