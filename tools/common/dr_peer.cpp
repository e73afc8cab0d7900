#include "dr_peer.h"
#include "platform/paths.h"

#include <errno.h>
#include <linux/sockios.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <optional>

namespace varn_peer {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kOk = "\r\nOK\r\n";
constexpr std::string_view kError = "\r\nERROR\r\n";
constexpr std::string_view kSyncReply = "OK UMS : 0\r\nOK\r\n";
constexpr size_t kBufferSize = 4096;      // the daemon's request and reply buffer
constexpr size_t kLongestRequest = 4094;  // a longer read is dropped

// How the handler's text of a command ends.
enum class Text { UpToOk, Report, Profile, Key, SyncMount, NoReply };

struct Command {
    std::string_view text;
    Text ends;
};

// The daemon's 18 commands; a request names one when it begins with its text
// in any letter case.
constexpr Command kCommands[] = {
    {"AT+BATGETLEVEL?", Text::UpToOk}, {"AT+QRD?", Text::NoReply},          {"ATZ", Text::UpToOk},
    {"AT+DEVCONINFO", Text::Report},   {"AT+PROF=", Text::Profile},         {"AT+PASSWORDINPUT", Text::UpToOk},
    {"AT+DEVAUTH", Text::UpToOk},      {"AT+CERTKEY", Text::Key},           {"AT+SECUKEY", Text::Key},
    {"AT+AUTHKEY=", Text::UpToOk},     {"AT+SIZECHECK=", Text::UpToOk},     {"AT+SVCIFPGM=", Text::UpToOk},
    {"AT+SYNCML=DUXELSTART", Text::NoReply}, {"AT#PBDYN?", Text::UpToOk},  {"AT*GET*ESN", Text::UpToOk},
    {"AT*MOUNT*UMS", Text::UpToOk},    {"AT*UNMOUNT*UMS", Text::UpToOk},    {"AT*SYNC*UMS", Text::SyncMount},
};

char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool starts_nocase(std::string_view s, std::string_view p) {
    if (s.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
        if (fold(s[i]) != fold(p[i])) return false;
    return true;
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// `bytes` so far agree with `whole`: 0 while it is not all there, its length
// once it is, kStray when they differ.
size_t expect(std::string_view bytes, std::string_view whole) {
    if (!starts(whole, bytes.substr(0, whole.size()))) return kStray;
    return bytes.size() >= whole.size() ? whole.size() : 0;
}

const Command* command_of(std::string_view request) {
    for (const Command& c : kCommands)
        if (starts_nocase(request, c.text)) return &c;
    return nullptr;
}

bool short_input(std::string_view r) {
    return r.size() == 1 || (r.size() == 2 && (r[1] == '\r' || r == "\r\n"));
}

// The handler's text up to the first "\r\nOK\r\n" (that OK excluded).
std::optional<size_t> up_to_ok(std::string_view rest) {
    size_t at = rest.find(kOk);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

// The profile command's texts, by its token: the catalogue "+PROF:" and the
// names, closed by an OK line of its own; a chunk "+PROF:" n "," n bytes
// "#OK#\r\n"; the end "+PROF:OK\r\n"; the size reply or a refusal (no raw bytes).
std::optional<size_t> profile_text(std::string_view request, std::string_view rest) {
    size_t t = request.find('=') + 1;
    while (t < request.size() && isspace(static_cast<unsigned char>(request[t]))) ++t;
    std::string_view token = request.substr(t);
    if (starts(token, "?")) {
        std::optional<size_t> own = up_to_ok(rest);
        if (own) *own += kOk.size();
        return own;
    }
    constexpr std::string_view head = "+PROF:";
    if (!starts(token, "CONTINUE") || rest.size() <= head.size() || !starts(rest, head) ||
        !isdigit(static_cast<unsigned char>(rest[head.size()])))
        return starts(head, rest) ? std::nullopt : up_to_ok(rest);
    size_t n = 0, i = head.size();
    for (; i < rest.size() && i < head.size() + 4 && isdigit(static_cast<unsigned char>(rest[i])); ++i)
        n = n * 10 + static_cast<size_t>(rest[i] - '0');
    if (i == rest.size()) return std::nullopt;
    if (rest[i] != ',') return kStray;
    return i + 1 + n + std::string_view("#OK#\r\n").size();
}

// The length of the handler's text at the start of `rest` (the bytes after
// the echo), by its command; none while it cannot be told yet.
std::optional<size_t> text_length(const Command& c, std::string_view request, std::string_view rest) {
    switch (c.ends) {
    case Text::Report: {
        // The report's own end mark, or BUSY.
        size_t mark = rest.find("\r\n#OK#\r\n");
        if (mark != std::string_view::npos) return mark + 8;
        return starts(rest, "+DEVCONINFO: BUSY") ? up_to_ok(rest) : std::nullopt;
    }
    case Text::Profile:
        return profile_text(request, rest);
    case Text::Key: {
        // "+CERTKEY:" or "+SECUKEY:", then a key frame of 20 bytes or a word.
        constexpr size_t head = 9;
        if (rest.size() <= head) return std::nullopt;
        return rest[head] == '"' ? std::optional<size_t>(head + 20) : up_to_ok(rest);
    }
    case Text::SyncMount:
        // The refusal of a parameter: ERROR as its text, the final OK after it.
        return starts(rest, kError) ? std::optional<size_t>(kError.size()) : up_to_ok(rest);
    default:
        return up_to_ok(rest);
    }
}

}  // namespace

Answer answer_to(std::string_view request) {
    if (request.empty()) return Answer::Nothing;
    if (short_input(request)) return Answer::NA;
    const Command* c = command_of(request);
    if (!c) return starts(request, std::string_view("\x81\x00\x03", 3)) ? Answer::Nothing : Answer::NA;
    if (c->ends == Text::NoReply || request.back() == '\x03' || request.size() > kLongestRequest) return Answer::Nothing;
    return Answer::Framed;
}

size_t reply_length(std::string_view request, std::string_view bytes) {
    if (bytes.empty()) return 0;
    switch (answer_to(request)) {
    case Answer::Nothing:
        return kStray;
    case Answer::NA:
        return expect(bytes, "NA");
    case Answer::Framed:
        break;
    }
    const Command& c = *command_of(request);
    // Without an echo: OK alone, the sync-mount reply, or an "NA" the daemon
    // gave in place of a reply.
    if (bytes[0] == '\r' || bytes[0] == 'N' || (bytes[0] == 'O' && c.ends == Text::SyncMount)) {
        std::string_view whole = bytes[0] == '\r' ? kOk : bytes[0] == 'N' ? std::string_view("NA") : kSyncReply;
        return expect(bytes, whole);
    }
    if (size_t echo = expect(bytes, request); echo != request.size()) return echo;
    std::string_view rest = bytes.substr(request.size());
    // Refused: the echo and ERROR and nothing more, except for the sync
    // mount's refusal of its parameter, a text that the final OK follows.
    if (rest.size() < kError.size() && starts(kError, rest)) return 0;
    if (starts(rest, kError) && (c.ends != Text::SyncMount || request.size() + kError.size() > kBufferSize))
        return request.size() + kError.size();
    std::optional<size_t> text = text_length(c, request, rest);
    if (!text) return 0;
    if (*text == kStray) return kStray;
    size_t whole = request.size() + *text + kOk.size();
    if (bytes.size() < whole) return 0;
    return rest.substr(*text, kOk.size()) == kOk ? whole : kStray;
}

// ---- sockets ----------------------------------------------------------------------

std::string socket_path(std::string_view root) { return std::string(root) + varn_paths::kDataRouterSocket; }

UniqueFd listen_local(const std::string& path, std::string& error, int backlog) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        error = "socket path too long: " + path;
        return UniqueFd();
    }
    memcpy(addr.sun_path, path.data(), path.size());
    unlink(path.c_str());
    UniqueFd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s || bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0666) != 0 ||
        listen(s.get(), backlog) != 0) {
        error = "cannot listen on " + path + ": " + strerror(errno);
        return UniqueFd();
    }
    return s;
}

UniqueFd accept_within(int listen_fd, Millis wait) {
    pollfd p{listen_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return UniqueFd();
    return UniqueFd(accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
}

pid_t peer_pid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
}

bool send_all(int fd, std::string_view bytes, Millis wait) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, static_cast<int>(wait.count())) > 0) continue;
        }
        return false;
    }
    return true;
}

// ---- a connection ---------------------------------------------------------------

bool Connection::wait_taken(Millis limit) const {
    auto deadline = Clock::now() + limit;
    for (;;) {
        int queued = 0;
        if (ioctl(fd_.get(), SIOCOUTQ, &queued) != 0 || queued == 0) return true;
        if (Clock::now() >= deadline) return false;
        poll(nullptr, 0, 2);
    }
}

std::string Connection::take_pending(size_t most) {
    std::string out = pending_.substr(0, most);
    pending_.erase(0, out.size());
    return out;
}

std::string Connection::receive(Millis wait) {
    if (!pending_.empty()) return take_pending();
    closed_ = false;
    pollfd p{fd_.get(), POLLIN, 0};
    int rc;
    do rc = poll(&p, 1, static_cast<int>(wait.count()));
    while (rc < 0 && errno == EINTR);
    if (rc <= 0) return "";
    char buf[65536];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) {
        closed_ = true;
        return "";
    }
    return std::string(buf, static_cast<size_t>(n));
}

std::string Connection::receive_n(size_t n, Millis limit) {
    std::string out = take_pending(n);
    auto deadline = Clock::now() + limit;
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left.count() <= 0) break;
        std::string chunk = receive(left);
        if (chunk.empty()) break;
        out += chunk;
    }
    if (out.size() > n) {
        pending_.insert(0, out.substr(n));
        out.resize(n);
    }
    return out;
}

std::string Connection::receive_quiet(Millis quiet, Millis limit) {
    std::string out;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        std::string chunk = receive(quiet);
        if (chunk.empty()) break;
        out += chunk;
    }
    return out;
}

Connection::Reply Connection::receive_reply(std::string_view request, Millis limit) {
    Reply r;
    auto deadline = Clock::now() + limit;
    for (;;) {
        size_t len = reply_length(request, r.bytes);
        if (len == kStray) return r;
        if (len > 0) {
            pending_.insert(0, r.bytes.substr(len));
            r.bytes.resize(len);
            r.complete = true;
            return r;
        }
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left.count() <= 0) return r;
        std::string chunk = receive(left);
        if (chunk.empty()) return r;
        r.bytes += chunk;
    }
}

}  // namespace varn_peer
