#include "support/fault_phone.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "dr_peer.h"

namespace varn_test {

namespace {

constexpr std::string_view kOk = "\r\nOK\r\n";
constexpr std::string_view kError = "\r\nERROR\r\n";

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

// Which replies a fault rewrites: those to the requests it applies to, once
// complete, by `rewrite`, after `delay` more.
struct Rewrite {
    std::function<bool(const std::string& request)> applies;
    std::function<bool(const std::string& request, const std::string& reply)> complete;
    std::function<std::string(const std::string& request, std::string reply)> rewrite;
    std::function<std::chrono::milliseconds(const std::string& request)> delay = [](const std::string&) {
        return std::chrono::milliseconds(0);
    };
};

// The reply is all there by its framing (OK, ERROR or NA), or cannot be one to the request.
bool framed_complete(const std::string& request, const std::string& reply) {
    return varn_peer::reply_length(request, reply) != 0;
}

// The catalogue's text ends with an OK line of its own, then the final one.
bool catalogue_complete(const std::string& request, const std::string& reply) {
    return framed_complete(request, reply) && reply.find(kOk) + kOk.size() < reply.size();
}

// A profile chunk: "+PROF:" n "," n bytes "#OK#\r\n", then the final OK.
bool chunk_complete(const std::string& request, const std::string& reply) {
    std::string head = request + "+PROF:";
    if (reply.size() < head.size() + 2 || reply.compare(0, head.size(), head) != 0)
        return framed_complete(request, reply);
    size_t comma = reply.find(',', head.size());
    if (comma == std::string::npos) return framed_complete(request, reply);
    size_t n = std::stoul(reply.substr(head.size(), comma - head.size()));
    return reply.size() >= comma + 1 + n + 6 + kOk.size();
}

// Replaces the text between `open` and the next `close` (or returns the reply as it is).
std::string replace_between(std::string reply, const std::string& open, char close,
                            const std::function<std::string(const std::string&)>& with) {
    size_t a = reply.find(open);
    if (a == std::string::npos) return reply;
    a += open.size();
    size_t b = reply.find(close, a);
    if (b == std::string::npos) return reply;
    return reply.substr(0, a) + with(reply.substr(a, b - a)) + reply.substr(b);
}

std::function<bool(const std::string&)> prefix(std::vector<std::string> ps) {
    return [ps](const std::string& request) {
        for (const std::string& p : ps)
            if (starts_nocase(request, p)) return true;
        return false;
    };
}

bool exists(const std::string& root, const std::string& rel) {
    struct stat st {};
    return stat((root + "/" + rel).c_str(), &st) == 0 && st.st_size >= 0;
}

bool screen_lock(const std::string& root) {
    struct stat st {};
    for (const char* key : {"/data/system/gesture.key", "/data/system/password.key"})
        if (stat((root + key).c_str(), &st) == 0 && st.st_size > 0) return true;
    return false;
}

const char* const kVolts[] = {"3600", "3640", "3700", "3800", "3900", "4020", "4150"};

std::string battery_level(std::string reply, int level) {
    return replace_between(
        replace_between(reply, "BATGETLEVEL=", ' ', [&](const std::string&) { return std::to_string(level); }),
        "VOLT=", 'm', [&](const std::string&) { return std::string(kVolts[level]); });
}

// The fault's rewrite; `left` carries a profile's bytes still to come across requests.
std::optional<Rewrite> rewrite_for(const std::string& fault, const std::string& root, std::shared_ptr<long> left) {
    using std::chrono::milliseconds;
    auto keep = [](const std::string&, std::string reply) { return reply; };
    if (fault == "framing")
        return Rewrite{
            prefix({"AT*UNMOUNT*UMS"}), [](const std::string&, const std::string& r) { return r.size() >= kOk.size(); },
            [](const std::string& request, std::string reply) { return reply == kOk ? request + reply : reply; }};
    if (fault == "order")
        return Rewrite{prefix({"AT+DEVCONINFO"}), framed_complete, [](const std::string&, std::string reply) {
                           size_t lock = reply.find("LOCK("), limit = reply.find("LIMIT(");
                           size_t end = limit == std::string::npos ? std::string::npos : reply.find(';', limit);
                           if (lock == std::string::npos || end == std::string::npos || lock > limit) return reply;
                           std::string lock_el = reply.substr(lock, limit - lock),
                                       limit_el = reply.substr(limit, end + 1 - limit);
                           return reply.substr(0, lock) + limit_el + lock_el + reply.substr(end + 1);
                       }};
    if (fault == "battery")
        return Rewrite{prefix({"AT+BATGETLEVEL?"}), framed_complete, [](const std::string&, std::string reply) {
                           return replace_between(reply, "BATGETLEVEL=", ' ',
                                                  [](const std::string&) { return std::string("9"); });
                       }};
    if (fault == "profile")
        return Rewrite{prefix({"AT+PROF=\""}), framed_complete, [](const std::string&, std::string reply) {
                           return replace_between(reply, "+PROF:3GNORMAL,", ',', [](const std::string& n) {
                               return std::to_string(std::stoul(n) + 7);
                           });
                       }};
    if (fault == "auth")
        return Rewrite{prefix({"AT+AUTHKEY="}), framed_complete, [](const std::string&, std::string reply) {
                           size_t at = reply.rfind("+AUTHKEY:FAIL\r\n");
                           return at == std::string::npos ? reply : reply.replace(at, 15, "+AUTHKEY:SUCCESS\r\n");
                       }};
    if (fault == "error-framing")
        return Rewrite{prefix({"ATZ"}),
                       [](const std::string& request, const std::string& r) {
                           return r == kOk || r == request + std::string(kError);
                       },
                       [](const std::string& request, std::string reply) {
                           return reply == request + std::string(kError) ? reply + std::string(kOk) : reply;
                       }};
    if (fault == "broadcast-wait")
        return Rewrite{
            prefix({"AT+PROF=?", "AT+DEVCONINFO", "AT+DEVAUTH"}),
            [](const std::string& request, const std::string& r) {
                return starts_nocase(request, "AT+PROF=?") ? catalogue_complete(request, r)
                                                           : framed_complete(request, r);
            },
            keep,
            [](const std::string& request) { return milliseconds(starts_nocase(request, "AT+PROF=?") ? 4000 : 2000); }};
    if (fault == "control-byte")
        return Rewrite{prefix({"AT+DEVCONINFO"}), framed_complete, [](const std::string&, std::string reply) {
                           size_t ver = reply.find("VER("),
                                  slash = ver == std::string::npos ? ver : reply.find('/', ver);
                           slash = slash == std::string::npos ? slash : reply.find('/', slash + 1);
                           return slash == std::string::npos ? reply : reply.insert(slash, "\n");
                       }};
    if (fault == "config-short")
        return Rewrite{prefix({"AT+SVCIFPGM=1,1"}), framed_complete, [](const std::string&, std::string reply) {
                           return replace_between(reply, "/NONE/", ',',
                                                  [](const std::string& csc) { return csc.substr(1); });
                       }};
    if (fault == "catalogue-default")
        return Rewrite{prefix({"AT+PROF=?"}), catalogue_complete, [](const std::string&, std::string reply) {
                           return replace_between(reply, "+PROF:", '\r', [](const std::string&) {
                               return std::string(
                                   "Device,Calendar,Contents,Phonebook,Memo,Message,"
                                   "Phonebook_com.android.exchange,Phonebook_com.google");
                           });
                       }};
    if (fault == "profile-short")
        return Rewrite{prefix({"AT+PROF=\"", "AT+PROF=CONTINUE"}),
                       [](const std::string& request, const std::string& r) {
                           return starts_nocase(request, "AT+PROF=C") ? chunk_complete(request, r)
                                                                      : framed_complete(request, r);
                       },
                       [left](const std::string& request, std::string reply) {
                           std::string head = request + "+PROF:";
                           if (!starts_nocase(request, "AT+PROF=C"))
                               return replace_between(reply, "+PROF:3GNORMAL,", ',', [&](const std::string& n) {
                                   *left = std::max(0L, std::stol(n) - 1);
                                   return std::to_string(*left);
                               });
                           size_t comma = reply.find(',', head.size());
                           if (reply.compare(0, head.size(), head) != 0 || comma == std::string::npos) return reply;
                           long n = std::stol(reply.substr(head.size(), comma - head.size()));
                           long give = std::min(n, *left);
                           *left -= give;
                           if (give == 0) return head + "OK\r\n" + std::string(kOk);
                           return head + std::to_string(give) + "," +
                                  reply.substr(comma + 1, static_cast<size_t>(give)) + "#OK#\r\n" + std::string(kOk);
                       }};
    if (fault == "battery-step")
        return Rewrite{prefix({"AT+BATGETLEVEL?"}), framed_complete, [](const std::string&, std::string reply) {
                           size_t at = reply.find("BATGETLEVEL=");
                           if (at == std::string::npos) return reply;
                           int level = reply[at + 12] - '0';
                           return battery_level(reply, level == 0 ? 1 : level - 1);
                       }};
    if (fault == "service-ng")
        return Rewrite{prefix({"AT+SVCIFPGM=1,2"}), framed_complete, [](const std::string& request, std::string reply) {
                           return reply.find("+SVCIFPGM:1,2,") == std::string::npos
                                      ? reply
                                      : request + "\r\n+CME ERROR:NG" + std::string(kOk);
                       }};
    if (fault == "lock-inverted")
        return Rewrite{prefix({"AT+DEVCONINFO"}), framed_complete, [root](const std::string&, std::string reply) {
                           if (!screen_lock(root)) return reply;
                           return replace_between(reply, "LOCK(", ')', [](const std::string& v) {
                               return std::string(v == "DEVICE" ? "NONE" : "DEVICE");
                           });
                       }};
    if (fault == "pairing-locked")
        return Rewrite{prefix({"AT+DEVAUTH", "AT+CERTKEY"}), framed_complete,
                       [](const std::string& request, std::string reply) {
                           size_t at = reply.find("+DEVAUTH:WAIT\r\n");
                           if (at != std::string::npos) return reply.replace(at, 15, "+DEVAUTH:SUCCESS\r\n");
                           at = reply.find("+CERTKEY:FAIL\r\n");
                           if (at != std::string::npos)
                               return request + "+CERTKEY:\"0123456789abcdef\"\r\n" + std::string(kOk);
                           return reply;
                       }};
    if (fault == "battery-default")
        return Rewrite{prefix({"AT+BATGETLEVEL?"}), framed_complete, [root](const std::string&, std::string reply) {
                           return exists(root, "sys/class/power_supply/battery/capacity") ? reply
                                                                                          : battery_level(reply, 0);
                       }};
    return std::nullopt;
}

}  // namespace

const std::vector<std::string>& FaultPhone::faults() {
    static const std::vector<std::string> names{
        "framing",       "order",         "battery",        "profile",       "auth",           "relay",
        "silent",        "error-framing", "broadcast-wait", "control-byte",  "config-short",   "catalogue-default",
        "profile-short", "battery-step",  "service-ng",     "lock-inverted", "pairing-locked", "battery-default"};
    return names;
}

FaultPhone::FaultPhone(const std::string& fault, int phone_port, const std::string& root)
    : fault_(fault), phone_port_(phone_port), root_(root) {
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

    std::optional<Rewrite> rewrite = rewrite_for(fault_, root_, std::make_shared<long>(0));
    std::string request, held, pending;  // the PC's last chunk; the reply held back; a rewritten one not yet due
    bool holding = false, relaying = false, stuck = false;
    auto due = std::chrono::steady_clock::now();
    char buf[8192];
    for (;;) {
        int wait = -1;
        if (!pending.empty()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                if (!send_all(pc, pending)) return;
                pending.clear();
                continue;
            }
            wait = static_cast<int>(left.count());
        }
        pollfd fds[3] = {{pc, POLLIN, 0}, {phone.get(), POLLIN, 0}, {stop_r_.get(), POLLIN, 0}};
        if (poll(fds, 3, wait) < 0) {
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
                if (starts_nocase(request, "AT+SYNCML=DUXELSTART"))
                    relaying = true;
                else if (relaying && request == std::string_view("\x81\x00\x03", 3))
                    stuck = true;
            }
            holding = rewrite && rewrite->applies(request);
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
                pending += rewrite->rewrite(request, held);
                due = std::chrono::steady_clock::now() + rewrite->delay(request);
                holding = false;
                held.clear();
            }
        }
    }
}

}  // namespace varn_test
