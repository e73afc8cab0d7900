#include "support/fault_phone.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "dr_peer.h"

namespace varn_test {

namespace {

constexpr std::string_view kOk = "\r\nOK\r\n";

bool starts_nocase(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && strncasecmp(s.data(), p.data(), p.size()) == 0;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Which replies a fault rewrites: those to requests beginning with `request`
// (in any case), once complete, by `rewrite`.
struct Rewrite {
    const char* fault;
    const char* request;
    bool (*complete)(const std::string& request, const std::string& reply);
    std::string (*rewrite)(const std::string& request, std::string reply);
};

// The reply is all there by its framing (OK, ERROR or NA), or cannot be one to the request.
bool framed_complete(const std::string& request, const std::string& reply) {
    return varn_peer::reply_length(request, reply) != 0;
}

// Replaces the text between `open` and the next `close` (or returns the reply as it is).
std::string replace_between(std::string reply, const std::string& open, char close,
                            std::string (*with)(const std::string&)) {
    size_t a = reply.find(open);
    if (a == std::string::npos) return reply;
    a += open.size();
    size_t b = reply.find(close, a);
    if (b == std::string::npos) return reply;
    return reply.substr(0, a) + with(reply.substr(a, b - a)) + reply.substr(b);
}

const Rewrite kRewrites[] = {
    {"framing", "AT*UNMOUNT*UMS", [](const std::string&, const std::string& r) { return r.size() >= kOk.size(); },
     [](const std::string& request, std::string reply) { return reply == kOk ? request + reply : reply; }},
    {"order", "AT+DEVCONINFO", framed_complete,
     [](const std::string&, std::string reply) {
         size_t lock = reply.find("LOCK("), limit = reply.find("LIMIT(");
         size_t end = limit == std::string::npos ? std::string::npos : reply.find(';', limit);
         if (lock == std::string::npos || end == std::string::npos || lock > limit) return reply;
         std::string lock_el = reply.substr(lock, limit - lock), limit_el = reply.substr(limit, end + 1 - limit);
         return reply.substr(0, lock) + limit_el + lock_el + reply.substr(end + 1);
     }},
    {"battery", "AT+BATGETLEVEL?", framed_complete,
     [](const std::string&, std::string reply) {
         return replace_between(reply, "BATGETLEVEL=", ' ', [](const std::string&) { return std::string("9"); });
     }},
    {"profile", "AT+PROF=\"", framed_complete,
     [](const std::string&, std::string reply) {
         return replace_between(reply, "+PROF:3GNORMAL,", ',',
                                [](const std::string& n) { return std::to_string(std::stoul(n) + 7); });
     }},
    {"auth", "AT+AUTHKEY=", framed_complete,
     [](const std::string&, std::string reply) {
         size_t at = reply.rfind("+AUTHKEY:FAIL\r\n");
         return at == std::string::npos ? reply : reply.replace(at, 15, "+AUTHKEY:SUCCESS\r\n");
     }},
};

}  // namespace

const std::vector<std::string>& FaultPhone::faults() {
    static const std::vector<std::string> names{"framing", "order", "battery", "profile", "auth", "relay", "silent"};
    return names;
}

FaultPhone::FaultPhone(const std::string& fault, int phone_port) : fault_(fault), phone_port_(phone_port) {
    bool known = false;
    for (const std::string& f : faults()) known |= f == fault;
    if (!known) throw std::invalid_argument("no such fault: " + fault);
    listen_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!listen_ || bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_.get(), 1) != 0 || getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error(std::string("fault phone: cannot listen: ") + strerror(errno));
    port_ = ntohs(a.sin_port);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("fault phone: pipe");
    stop_r_.reset(p[0]);
    stop_w_.reset(p[1]);
    thread_ = std::thread([this] { serve(); });
}

FaultPhone::~FaultPhone() {
    stop_w_.reset();  // the end of the pipe wakes the thread
    thread_.join();
}

void FaultPhone::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stop_r_.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (!fds[0].revents) continue;
        UniqueFd pc(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (pc) session(pc.get());
    }
}

void FaultPhone::session(int pc) {
    UniqueFd phone(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(phone_port_));
    if (!phone || connect(phone.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    int one = 1;
    setsockopt(phone.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(pc, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    const Rewrite* rewrite = nullptr;
    for (const Rewrite& r : kRewrites)
        if (fault_ == r.fault) rewrite = &r;
    std::string request, held;  // the PC's last chunk; the reply held back for rewriting
    bool holding = false, relaying = false, stuck = false;
    char buf[8192];
    for (;;) {
        pollfd fds[3] = {{pc, POLLIN, 0}, {phone.get(), POLLIN, 0}, {stop_r_.get(), POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[2].revents) return;
        if (fds[0].revents) {
            ssize_t n = recv(pc, buf, sizeof buf, 0);
            if (n <= 0) return;
            if (holding) send_all(pc, held);  // a new request: the old reply goes as it came
            holding = false;
            held.clear();
            request.assign(buf, static_cast<size_t>(n));
            if (stuck || fault_ == "silent") continue;  // the link never comes back from the relay
            if (fault_ == "relay") {
                if (starts_nocase(request, "AT+SYNCML=DUXELSTART")) relaying = true;
                else if (relaying && request == std::string_view("\x81\x00\x03", 3)) stuck = true;
            }
            holding = rewrite && starts_nocase(request, rewrite->request);
            if (!send_all(phone.get(), request)) return;
        }
        if (fds[1].revents) {
            ssize_t n = recv(phone.get(), buf, sizeof buf, 0);
            if (n <= 0) return;
            if (!holding) {
                if (!send_all(pc, std::string_view(buf, static_cast<size_t>(n)))) return;
                continue;
            }
            held.append(buf, static_cast<size_t>(n));
            if (rewrite->complete(request, held)) {
                if (!send_all(pc, rewrite->rewrite(request, held))) return;
                holding = false;
                held.clear();
            }
        }
    }
}

}  // namespace varn_test
