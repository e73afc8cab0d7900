/*
 * Plays a faulty phone as a TCP relay on the loopback: the PC connects here, and each session
 * opens its own connection to the phone behind it. A fault works in one of two ways: a Rewrite
 * holds the phone's reply until it is complete and then alters or delays it, or session() itself
 * drops requests, answers them or sends bytes without end. One thread serves one connection at a
 * time, and each poll also watches a pipe whose closing by the destructor ends the thread.
 */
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
#include "platform/paths.h"

namespace varn_test {

namespace {

constexpr std::string_view kOk = "\r\nOK\r\n";
constexpr std::string_view kError = "\r\nERROR\r\n";

// The size is compared first because a view has no terminator to stop strncasecmp at its end.
bool starts_nocase(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && strncasecmp(s.data(), p.data(), p.size()) == 0;
}

bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false result; without it SIGPIPE would end the whole test program.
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
    // Asked once for each request that is passed on to the phone; the answer decides whether the
    // reply is held back.
    std::function<bool(const std::string& request)> applies;
    // Asked again after each piece from the phone, with everything held so far.
    std::function<bool(const std::string& request, const std::string& reply)> complete;
    std::function<std::string(const std::string& request, std::string reply)> rewrite;
    // The default lets a fault that needs no delay leave this member out of its initialiser.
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
    // Some text must follow the first OK. For a reply with no OK at all, npos + 6 wraps round to
    // 5, so a framed ERROR, 9 bytes or longer, still counts as complete.
    return framed_complete(request, reply) && reply.find(kOk) + kOk.size() < reply.size();
}

// A profile chunk: "+PROF:" n "," n bytes "#OK#\r\n", then the final OK.
bool chunk_complete(const std::string& request, const std::string& reply) {
    // The reply starts with the echo of the request, so the count is looked for only behind it.
    std::string head = request + "+PROF:";
    if (reply.size() < head.size() + 2 || reply.compare(0, head.size(), head) != 0)
        return framed_complete(request, reply);
    size_t comma = reply.find(',', head.size());
    if (comma == std::string::npos) return framed_complete(request, reply);
    size_t n = std::stoul(reply.substr(head.size(), comma - head.size()));
    // Counted, not searched, because the chunk's own bytes might contain an OK line. For n = 128
    // that is 128 bytes after the comma, 6 for "#OK#\r\n" and 6 for the final OK.
    return reply.size() >= comma + 1 + n + 6 + kOk.size();
}

// Replaces the text between `open` and the next `close` (or returns the reply as it is).
std::string replace_between(std::string reply, const std::string& open, char close,
                            const std::function<std::string(const std::string&)>& with) {
    size_t a = reply.find(open);
    if (a == std::string::npos) return reply;
    // From here `a` is the start of the value, so both markers stay and only the text between them
    // changes.
    a += open.size();
    size_t b = reply.find(close, a);
    if (b == std::string::npos) return reply;
    return reply.substr(0, a) + with(reply.substr(a, b - a)) + reply.substr(b);
}

// Escape sequences a terminal acts on (the window title, clearing the
// screen, the clipboard, an 8-bit CSI, the same in UTF-8), a backspace, DEL
// and bytes that are not UTF-8; no ',', ':', '(' or ')' that would change
// how a reply splits.
const std::string kHostile = "\x1b]0;owned\x07\x1b[2J\x1b[H\x1b]52;c;b3duZWQ=\x07\x9b" "31m\xc2\x9b" "7m\x08\x7f\xff\xfe!";

// `reply` with the hostile text after the first `marker` (past the echo).
std::string insert_after(std::string reply, const std::string& marker) {
    size_t at = reply.find(marker, 1);
    return at == std::string::npos ? reply : reply.insert(at + marker.size(), kHostile);
}

// The list is captured by value because the returned function outlives the parameter.
std::function<bool(const std::string&)> prefix(std::vector<std::string> ps) {
    return [ps](const std::string& request) {
        for (const std::string& p : ps)
            if (starts_nocase(request, p)) return true;
        return false;
    };
}

// An empty file is enough here, unlike in screen_lock, which wants a key file with something in
// it.
bool exists(const std::string& root, const std::string& rel) {
    struct stat st {};
    return stat((root + "/" + rel).c_str(), &st) == 0 && st.st_size >= 0;
}

bool screen_lock(const std::string& root) {
    struct stat st {};
    for (const char* key : {varn_paths::kGestureKeyFile, varn_paths::kPasswordKeyFile})
        if (stat((root + key).c_str(), &st) == 0 && st.st_size > 0) return true;
    return false;
}

// Indexed by battery level, so a level passed to battery_level must lie between 0 and 6.
const char* const kVolts[] = {"3600", "3640", "3700", "3800", "3900", "4020", "4150"};

// Changes level and voltage together so that they still agree: level 2 goes with "3700".
std::string battery_level(std::string reply, int level) {
    return replace_between(
        replace_between(reply, "BATGETLEVEL=", ' ', [&](const std::string&) { return std::to_string(level); }),
        "VOLT=", 'm', [&](const std::string&) { return std::string(kVolts[level]); });
}

// The fault's rewrite; `left` carries a profile's bytes still to come across requests.
std::optional<Rewrite> rewrite_for(const std::string& fault, const std::string& root, std::shared_ptr<long> left) {
    using std::chrono::milliseconds;
    auto keep = [](const std::string&, std::string reply) { return reply; };
    // Only a bare OK is altered, by putting the missing echo in front, so six bytes are enough to
    // decide; other replies pass as they came.
    if (fault == "framing")
        return Rewrite{
            prefix({"AT*UNMOUNT*UMS"}), [](const std::string&, const std::string& r) { return r.size() >= kOk.size(); },
            [](const std::string& request, std::string reply) { return reply == kOk ? request + reply : reply; }};
    if (fault == "order")
        return Rewrite{prefix({"AT+DEVCONINFO"}), framed_complete, [](const std::string&, std::string reply) {
                           // Swaps two neighbouring elements: "LOCK(a);LIMIT(b);" becomes
                           // "LIMIT(b);LOCK(a);". Each piece takes its separator along, so the
                           // length stays the same. A reply that lacks one of them, or already has
                           // LIMIT first, is left alone.
                           size_t lock = reply.find("LOCK("), limit = reply.find("LIMIT(");
                           size_t end = limit == std::string::npos ? std::string::npos : reply.find(';', limit);
                           if (lock == std::string::npos || end == std::string::npos || lock > limit) return reply;
                           std::string lock_el = reply.substr(lock, limit - lock),
                                       limit_el = reply.substr(limit, end + 1 - limit);
                           return reply.substr(0, lock) + limit_el + lock_el + reply.substr(end + 1);
                       }};
    if (fault == "battery")
        return Rewrite{prefix({"AT+BATGETLEVEL?"}), framed_complete, [](const std::string&, std::string reply) {
                           // The voltage is not touched, and 9 lies beyond the last level in
                           // kVolts.
                           return replace_between(reply, "BATGETLEVEL=", ' ',
                                                  [](const std::string&) { return std::string("9"); });
                       }};
    if (fault == "profile")
        return Rewrite{prefix({"AT+PROF=\""}), framed_complete, [](const std::string&, std::string reply) {
                           // Announces 7 bytes more than the phone will send, 120 becoming 127.
                           // The quote in the prefix keeps the later CONTINUE requests out, so the
                           // chunks themselves pass unchanged.
                           return replace_between(reply, "+PROF:3GNORMAL,", ',', [](const std::string& n) {
                               return std::to_string(std::stoul(n) + 7);
                           });
                       }};
    if (fault == "auth")
        return Rewrite{prefix({"AT+AUTHKEY="}), framed_complete, [](const std::string&, std::string reply) {
                           // 15 is the length of "+AUTHKEY:FAIL\r\n"; the final OK behind it
                           // stays.
                           size_t at = reply.rfind("+AUTHKEY:FAIL\r\n");
                           return at == std::string::npos ? reply : reply.replace(at, 15, "+AUTHKEY:SUCCESS\r\n");
                       }};
    if (fault == "error-framing")
        return Rewrite{prefix({"ATZ"}),
                       [](const std::string& request, const std::string& r) {
                           // Exact matches only: a reply of another shape stays held until the
                           // PC's next request, when session() sends it unaltered.
                           return r == kOk || r == request + std::string(kError);
                       },
                       [](const std::string& request, std::string reply) {
                           return reply == request + std::string(kError) ? reply + std::string(kOk) : reply;
                       }};
    if (fault == "broadcast-wait")
        return Rewrite{
            prefix({"AT+PROF=?", "AT+DEVCONINFO", "AT+DEVAUTH"}),
            [](const std::string& request, const std::string& r) {
                // The catalogue holds two OK lines. If the first one ended the hold, the rest
                // would be relayed at once and overtake the delayed part.
                return starts_nocase(request, "AT+PROF=?") ? catalogue_complete(request, r)
                                                           : framed_complete(request, r);
            },
            keep,
            [](const std::string& request) { return milliseconds(starts_nocase(request, "AT+PROF=?") ? 4000 : 2000); }};
    if (fault == "control-byte")
        return Rewrite{prefix({"AT+DEVCONINFO"}), framed_complete, [](const std::string&, std::string reply) {
                           // Looks for the second '/' after "VER(" and puts a line feed before it:
                           // "VER(A/B/C" becomes "VER(A/B\n/C". A failed search hands npos on, so
                           // the reply then stays as it is.
                           size_t ver = reply.find("VER("),
                                  slash = ver == std::string::npos ? ver : reply.find('/', ver);
                           slash = slash == std::string::npos ? slash : reply.find('/', slash + 1);
                           return slash == std::string::npos ? reply : reply.insert(slash, "\n");
                       }};
    if (fault == "config-short")
        return Rewrite{prefix({"AT+SVCIFPGM=1,1"}), framed_complete, [](const std::string&, std::string reply) {
                           // Cuts the first character of the value, so "ABC" arrives as "BC".
                           return replace_between(reply, "/NONE/", ',',
                                                  [](const std::string& csc) { return csc.substr(1); });
                       }};
    if (fault == "catalogue-default")
        return Rewrite{prefix({"AT+PROF=?"}), catalogue_complete, [](const std::string&, std::string reply) {
                           // Whatever the phone offers, its list up to the line end gives way to
                           // these eight names; the OK lines behind it stay.
                           return replace_between(reply, "+PROF:", '\r', [](const std::string&) {
                               return std::string(
                                   "Device,Calendar,Contents,Phonebook,Memo,Message,"
                                   "Phonebook_com.android.exchange,Phonebook_com.google");
                           });
                       }};
    if (fault == "profile-short")
        return Rewrite{prefix({"AT+PROF=\"", "AT+PROF=CONTINUE"}),
                       [](const std::string& request, const std::string& r) {
                           // The prefixes admit only two forms, so the letter after '=' tells a
                           // chunk request from the opening one. Chunks are measured by their
                           // count, the opening reply by its framing.
                           return starts_nocase(request, "AT+PROF=C") ? chunk_complete(request, r)
                                                                      : framed_complete(request, r);
                       },
                       [left](const std::string& request, std::string reply) {
                           std::string head = request + "+PROF:";
                           // The opening reply announces one byte less, 300 becoming 299, and
                           // stores that in `left` for the chunk requests that follow.
                           if (!starts_nocase(request, "AT+PROF=C"))
                               return replace_between(reply, "+PROF:3GNORMAL,", ',', [&](const std::string& n) {
                                   *left = std::max(0L, std::stol(n) - 1);
                                   return std::to_string(*left);
                               });
                           size_t comma = reply.find(',', head.size());
                           // A reply without a count, such as the one that ends the transfer,
                           // passes unaltered.
                           if (reply.compare(0, head.size(), head) != 0 || comma == std::string::npos) return reply;
                           long n = std::stol(reply.substr(head.size(), comma - head.size()));
                           // Caps each chunk by what is left of the announced size: with 299
                           // announced, chunks of 128, 128 and 44 go out as 128, 128 and 43.
                           long give = std::min(n, *left);
                           *left -= give;
                           // The announced size is used up though the phone still had a chunk: 129
                           // bytes announced as 128 leave nothing for the second chunk. The end
                           // answer takes its place.
                           if (give == 0) return head + "OK\r\n" + std::string(kOk);
                           // The count is written anew along with the shortened bytes, so the
                           // chunk is consistent in itself and only the total is short.
                           return head + std::to_string(give) + "," +
                                  reply.substr(comma + 1, static_cast<size_t>(give)) + "#OK#\r\n" + std::string(kOk);
                       }};
    if (fault == "battery-step")
        return Rewrite{prefix({"AT+BATGETLEVEL?"}), framed_complete, [](const std::string&, std::string reply) {
                           size_t at = reply.find("BATGETLEVEL=");
                           if (at == std::string::npos) return reply;
                           // 12 is the length of "BATGETLEVEL="; the level is a single digit.
                           int level = reply[at + 12] - '0';
                           // Off by one step in either case: 4 becomes 3 with "3800", and 0, which
                           // has nothing below it, becomes 1.
                           return battery_level(reply, level == 0 ? 1 : level - 1);
                       }};
    if (fault == "service-ng")
        return Rewrite{prefix({"AT+SVCIFPGM=1,2"}), framed_complete, [](const std::string& request, std::string reply) {
                           // Turns a successful answer into an NG error that still ends in OK, not
                           // ERROR, so the framing alone does not show the failure.
                           return reply.find("+SVCIFPGM:1,2,") == std::string::npos
                                      ? reply
                                      : request + "\r\n+CME ERROR:NG" + std::string(kOk);
                       }};
    if (fault == "lock-inverted")
        return Rewrite{prefix({"AT+DEVCONINFO"}), framed_complete, [root](const std::string&, std::string reply) {
                           // The key files are looked up for each reply, so a lock set or removed
                           // during the session counts at once. Without a lock the phone's answer
                           // stands.
                           if (!screen_lock(root)) return reply;
                           return replace_between(reply, "LOCK(", ')', [](const std::string& v) {
                               return std::string(v == "DEVICE" ? "NONE" : "DEVICE");
                           });
                       }};
    if (fault == "pairing-locked")
        return Rewrite{prefix({"AT+DEVAUTH", "AT+CERTKEY"}), framed_complete,
                       [](const std::string& request, std::string reply) {
                           // A phone that still waits for its user reports success instead; 15 is
                           // the length of the WAIT line.
                           size_t at = reply.find("+DEVAUTH:WAIT\r\n");
                           if (at != std::string::npos) return reply.replace(at, 15, "+DEVAUTH:SUCCESS\r\n");
                           at = reply.find("+CERTKEY:FAIL\r\n");
                           // A refused key exchange is answered with a made-up key, so the PC sees
                           // pairing go on where the phone stopped it.
                           if (at != std::string::npos)
                               return request + "+CERTKEY:\"0123456789abcdef\"\r\n" + std::string(kOk);
                           return reply;
                       }};
    if (fault == "battery-default")
        return Rewrite{prefix({"AT+BATGETLEVEL?"}), framed_complete, [root](const std::string&, std::string reply) {
                           // Only while the capacity file is missing does the reply become level 0
                           // with "3600".
                           return exists(root, varn_paths::rel::kBatteryCapacityFile) ? reply
                                                                                          : battery_level(reply, 0);
                       }};
    if (fault == "escapes") {
        // The hostile text after the heading of each text the PC shows or parses.
        static const std::pair<const char*, const char*> kMarkers[] = {
            {"AT+DEVCONINFO", "MN("},           {"AT+SVCIFPGM=1,1", "+SVCIFPGM:1,1,"},
            {"AT+SVCIFPGM=1,2", "+SVCIFPGM:1,2,"}, {"AT+SIZECHECK=", ";"},
            {"AT+PROF=?", "+PROF:"},              {"AT+PROF=\"", "+PROF:"},
            {"AT+BATGETLEVEL?", "BATGETLEVEL="},  {"AT+DEVAUTH", "+DEVAUTH:"},
            {"AT+SECUKEY", "+SECUKEY:"},
        };
        // The prefixes come from the same table as the markers, so a new row there is enough to
        // cover another request.
        std::vector<std::string> requests;
        for (const auto& m : kMarkers) requests.emplace_back(m.first);
        return Rewrite{prefix(requests), framed_complete, [](const std::string& request, std::string reply) {
                           // The first row that fits decides. A DEVCONINFO reply gets the text
                           // twice, after "MN(" and after "SN(".
                           for (const auto& m : kMarkers)
                               if (starts_nocase(request, m.first)) {
                                   reply = insert_after(reply, m.second);
                                   if (starts_nocase(request, "AT+DEVCONINFO")) reply = insert_after(reply, "SN(");
                                   break;
                               }
                           return reply;
                       }};
    }
    if (fault == "huge-profile")
        return Rewrite{prefix({"AT+PROF=\""}), framed_complete, [](const std::string&, std::string reply) {
                           // Announces the largest signed 32-bit number; session() then answers
                           // the chunk requests itself.
                           return replace_between(reply, "+PROF:3GNORMAL,", ',',
                                                  [](const std::string&) { return std::string("2147483647"); });
                       }};
    // The remaining faults have no rewrite: session() acts on their names directly.
    return std::nullopt;
}

}  // namespace

const std::vector<std::string>& FaultPhone::faults() {
    // The constructor accepts only these names, so a fault added to rewrite_for or session() must
    // be listed here too.
    static const std::vector<std::string> names{
        "framing",       "order",         "battery",        "profile",       "auth",           "relay",
        "silent",        "error-framing", "broadcast-wait", "control-byte",  "config-short",   "catalogue-default",
        "profile-short", "battery-step",  "service-ng",     "lock-inverted", "pairing-locked", "battery-default",
        // the hostile phones
        "trickle-probe", "flood-probe",   "trickle-reply",  "flood-reply",   "flood-after",    "escapes",
        "huge-profile",  "hostile-listing", "endless-get",  "stalled"};
    return names;
}

const std::string& FaultPhone::hostile_text() { return kHostile; }

FaultPhone::FaultPhone(const std::string& fault, int phone_port, const std::string& root)
    : fault_(fault), phone_port_(phone_port), root_(root) {
    // A mistyped name must fail here; otherwise it would match no branch and run as a plain relay
    // without any fault.
    bool known = false;
    for (const std::string& f : faults()) known |= f == fault;
    if (!known) throw std::invalid_argument("no such fault: " + fault);
    listen_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays 0, so the kernel picks a free one, and getsockname writes it back into `a`.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // A stalled phone takes little: the PC's writes stop once it is full.
    int small = 4096;
    // Must come before listen, since accepted connections take their buffer size from the
    // listening socket.
    if (listen_ && fault == "stalled") setsockopt(listen_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (!listen_ || bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_.get(), 1) != 0 || getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error(std::string("fault phone: cannot listen: ") + strerror(errno));
    port_ = ntohs(a.sin_port);
    int p[2];
    // O_CLOEXEC matters here: a program started meanwhile would otherwise inherit the write end,
    // and closing ours would no longer wake the thread.
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("fault phone: pipe");
    stop_r_.reset(p[0]);
    stop_w_.reset(p[1]);
    // Started last, because serve() uses the listening socket and the pipe at once, and a throw
    // further up then leaves no running thread behind.
    thread_ = std::thread([this] { serve(); });
}

FaultPhone::~FaultPhone() {
    stop_w_.reset();  // the end of the pipe wakes the thread
    // The descriptors must outlive the thread, and destroying a std::thread that was not joined
    // would terminate the program.
    thread_.join();
}

// Accepts connections in turn. session() runs on this same thread, so another PC connection waits
// in the backlog until the current one ends.
void FaultPhone::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stop_r_.get(), POLLIN, 0}};
        // After a signal both revents are still 0, so the checks below just lead to another round.
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        // Any event counts, since closing the write end shows up as POLLHUP, not as data.
        if (fds[1].revents) return;
        if (!fds[0].revents) continue;
        UniqueFd pc(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (pc) session(pc.get());
    }
}

namespace {

// OBEX, as the hostile servers speak it: whole packets by their length.
constexpr uint8_t kObexSuccess = 0xa0, kObexContinue = 0x90;

// Builds a packet of code, two length bytes with the high one first, and headers. The length
// counts its own three bytes: no headers give 00 03, four bytes of them 00 07. It must fit in 16
// bits.
std::string obex_packet(uint8_t code, const std::string& headers = "") {
    size_t n = 3 + headers.size();
    return std::string{static_cast<char>(code), static_cast<char>(n >> 8), static_cast<char>(n & 0xff)} + headers;
}

// A Body (0x48) or End-of-Body (0x49) header.
std::string body_header(bool end, const std::string& bytes) {
    // As with the packet, the length includes the three bytes in front: a 5-byte body gives 8, and
    // the packet around it 11.
    size_t n = 3 + bytes.size();
    return std::string{static_cast<char>(end ? 0x49 : 0x48), static_cast<char>(n >> 8), static_cast<char>(n & 0xff)} + bytes;
}

// A folder listing whose names act on a terminal, break a line, are not UTF-8 or lead out of the
// download folder when used as a path. Each size is 2^64 - 1, which does not fit a signed 64-bit
// number.
std::string hostile_listing() {
    const std::string names[] = {
        "\x1b]0;owned\x07title.txt",  "\x1b[2J\x1b[Hclear.txt",         "\x1b]52;c;b3duZWQ=\x07clip.txt",
        "line\r\nbreak.txt",          "c1\xc2\x9b" "31mred.txt",        "eight-bit\x9b" "31m.txt",
        "not-utf8\xff\xfe.txt",       "../../../../etc/passwd",         "/etc/shadow",
        "back\\slash.txt",            "bell\x07\x08\x7f.txt",
    };
    std::string xml = "<?xml version=\"1.0\"?>\n<folder-listing version=\"1.0\">\n";
    for (const std::string& n : names) xml += "  <file name=\"" + n + "\" size=\"18446744073709551615\"/>\n";
    xml += "  <folder name=\"..\"/>\n  <folder name=\"\x1b[31mred\x1b[0m\"/>\n</folder-listing>\n";
    return xml;
}

// The next piece of a body without end: listing elements, valid as far as they go.
std::string endless_piece(bool first) {
    // Only the first piece opens the listing, and none closes it. Whole lines of 38 bytes are
    // added until 8000 is reached, so a later piece has 211 lines or 8018 bytes, and its packet
    // stays below the 8192 named in the Connect answer.
    std::string piece = first ? "<?xml version=\"1.0\"?>\n<folder-listing version=\"1.0\">\n" : "";
    while (piece.size() < 8000) piece += "  <file name=\"endless.bin\" size=\"1\"/>\n";
    return piece;
}

bool is_at_request(std::string_view chunk) { return !chunk.empty() && (chunk[0] == 'A' || chunk[0] == 'a'); }

}  // namespace

// Relays one connection until either side closes, a send fails or the pipe ends it. Each round
// sends a rewritten reply that is due, polls, then handles the PC's bytes before the phone's. The
// caller owns and closes `pc`.
void FaultPhone::session(int pc) {
    if (fault_ == "stalled") {
        // Holds the connection without reading a byte until the end.
        pollfd stop{stop_r_.get(), POLLIN, 0};
        // Repeats only when a signal interrupts the wait.
        while (poll(&stop, 1, -1) < 0 && errno == EINTR) {
        }
        return;
    }
    UniqueFd phone(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(phone_port_));
    // If the phone cannot be reached, the PC sees its connection accepted and closed again.
    if (!phone || connect(phone.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    // Without this the kernel might gather small writes, and the single bytes of a trickle would
    // arrive in clumps.
    int one = 1;
    setsockopt(phone.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(pc, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // Bytes without end to the PC: a byte every 50 ms, or as fast as it takes them.
    enum class Endless { None, Trickle, Flood } endless = Endless::None;
    std::string filler;
    size_t filler_at = 0;
    // The first call fixes the filler and the pace, which the fault's name gives: "trickle-reply"
    // trickles, "flood-after" floods. Later calls only send their head.
    auto start_endless = [&](std::string head, std::string fill) {
        if (endless == Endless::None) {
            filler = std::move(fill);
            endless = fault_.rfind("trickle", 0) == 0 ? Endless::Trickle : Endless::Flood;
        }
        return send_all(pc, head);
    };
    // The OBEX head is a success code that claims 65535 bytes, the largest length there is. At one
    // byte every 50 ms, a reader that waits for the whole packet would sit for about 55 minutes.
    const std::string kObexLike("\xa0\xff\xff", 3), kTextLike = "\x1b]0;x\x07\x1b[2J" "endless ";
    bool obex_server = fault_ == "hostile-listing" || fault_ == "endless-get";
    bool in_obex = false;  // the PC speaks OBEX to the server played here
    bool first_piece = true;
    std::string obex_in;   // the PC's OBEX bytes not yet a whole packet

    // Made once for each connection, so the byte count of "profile-short" lasts from request to
    // request and starts at 0 with a new PC.
    std::optional<Rewrite> rewrite = rewrite_for(fault_, root_, std::make_shared<long>(0));
    std::string request, held, pending;  // the PC's last chunk; the reply held back; a rewritten one not yet due
    bool holding = false, relaying = false, stuck = false;
    auto due = std::chrono::steady_clock::now();
    char buf[8192];
    for (;;) {
        int wait = -1;
        if (!pending.empty()) {
            // Whole milliseconds are cut off, so less than one left counts as due and the loop
            // does not spin on a zero wait.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                if (!send_all(pc, pending)) return;
                pending.clear();
                continue;
            }
            wait = static_cast<int>(left.count());
        }
        // Shortens the wait for the next byte, but keeps an even shorter one for a pending reply.
        if (endless == Endless::Trickle && (wait < 0 || wait > 50)) wait = 50;
        // Writability is asked for only while flooding: an idle socket is nearly always writable,
        // and poll would return at once every time.
        short pc_events = POLLIN | (endless == Endless::Flood ? POLLOUT : 0);
        pollfd fds[3] = {{pc, pc_events, 0}, {phone.get(), POLLIN, 0}, {stop_r_.get(), POLLIN, 0}};
        int ready = poll(fds, 3, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[2].revents) return;
        // One filler byte goes out when a wait passes without events. The index wraps, so the four
        // bytes of "\x1b[2J" repeat as 0, 1, 2, 3, 0; the filler must not be empty.
        if (ready == 0 && endless == Endless::Trickle) {
            if (!send_all(pc, filler.substr(filler_at++ % filler.size(), 1))) return;
            continue;
        }
        if (fds[0].revents & POLLOUT) {
            std::string block;
            while (block.size() < 65536) block += filler;
            // Sends what fits and drops the rest of the block. Blocking here would keep the thread
            // from seeing the closed pipe when the PC does not read.
            if (send(pc, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) return;
        }
        // Hang-ups and errors go to recv as well, whose result then ends the session.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(pc, buf, sizeof buf, 0);
            if (n <= 0) return;
            if (holding) send_all(pc, held);  // a new request: the old reply goes as it came
            holding = false;
            held.clear();
            // One recv counts as one request; the prefix tests below rely on a request arriving in
            // one piece.
            request.assign(buf, static_cast<size_t>(n));
            // The bytes are still read, so the PC's writes succeed and only the answers are
            // missing.
            if (stuck || fault_ == "silent") continue;  // the link never comes back from the relay
            // The link gets stuck at the three-byte OBEX Disconnect that follows the start
            // command. `stuck` is set after the check above, so the Disconnect itself still
            // reaches the phone and only later requests are dropped.
            if (fault_ == "relay") {
                if (starts_nocase(request, "AT+SYNCML=DUXELSTART"))
                    relaying = true;
                else if (relaying && request == std::string_view("\x81\x00\x03", 3))
                    stuck = true;
            }
            // 0x80 is OBEX Connect. The cast is needed because a signed char would hold it as -128
            // and never match.
            bool probe = !request.empty() && static_cast<unsigned char>(request[0]) == 0x80;
            if (probe && (fault_ == "trickle-probe" || fault_ == "flood-probe") && !in_obex) {
                if (!start_endless(kObexLike, "\x1b[2J")) return;
                continue;
            }
            // The echo goes out first, so the reply begins properly, but no OK ever follows it.
            // The phone does not see the request.
            if (is_at_request(request) && (fault_ == "trickle-reply" || fault_ == "flood-reply")) {
                if (!start_endless(request, kTextLike)) return;
                continue;
            }
            // Answered here with a full chunk each time, whatever the phone has. At 128 bytes
            // each, the announced size would take 16777216 requests.
            if (fault_ == "huge-profile" && starts_nocase(request, "AT+PROF=CONTINUE")) {
                std::string chunk(128, 'x');
                if (!send_all(pc, request + "+PROF:128," + chunk + "#OK#\r\n")) return;
                if (!send_all(pc, kOk)) return;
                continue;
            }
            if (obex_server && !in_obex && starts_nocase(request, "AT+SYNCML=DUXELSTART")) {
                in_obex = true;  // never reaches the phone: the server is played here
                obex_in.clear();
                continue;
            }
            if (in_obex) {
                // OBEX packets may arrive split or joined, so bytes gather here until the length
                // in the first three says that a packet is whole.
                obex_in += request;
                while (obex_in.size() >= 3) {
                    size_t len = (static_cast<unsigned char>(obex_in[1]) << 8) | static_cast<unsigned char>(obex_in[2]);
                    // A length of 0 would otherwise erase nothing and keep this loop running for
                    // ever.
                    if (len < 3) len = obex_in.size();  // garbage: taken whole
                    if (obex_in.size() < len) break;
                    uint8_t op = static_cast<uint8_t>(obex_in[0]);
                    std::string packet = obex_in.substr(0, len);
                    obex_in.erase(0, len);
                    std::string answer;
                    if (op == 0x80) {
                        // Version 1.0, no flags and a largest packet of 0x2000, or 8192, bytes.
                        // The size 4 is given because the zero bytes would otherwise cut the text
                        // short.
                        answer = obex_packet(kObexSuccess, std::string("\x10\x00\x20\x00", 4));
                    } else if (op == 0x81) {
                        in_obex = false;  // the phone takes the server's answer and serves AT again
                        obex_in.clear();
                        // The mask removes the final bit, so 0x03 and 0x83 are both a Get.
                        break;
                    } else if ((op & 0x7f) == 0x03) {
                        // Continue asks the PC for another Get, and each one brings a further
                        // piece, so the body never reaches its end.
                        if (fault_ == "endless-get") {
                            answer = obex_packet(kObexContinue, body_header(false, endless_piece(first_piece)));
                            first_piece = false;
                        } else if (packet.find("x-obex/folder-listing") != std::string::npos) {
                            answer = obex_packet(kObexSuccess, body_header(true, hostile_listing()));
                        } else {
                            answer = obex_packet(0xc4);  // Not Found
                        }
                    } else if (op == 0x02) {
                        // A Put without the final bit: Continue asks for the rest, while the last
                        // one, 0x82, gets Success below.
                        answer = obex_packet(kObexContinue);
                    } else {
                        answer = obex_packet(kObexSuccess);  // Put, SetPath, Abort
                    }
                    if (!send_all(pc, answer)) return;
                }
                continue;
            }
            // Decided anew for each request before it is sent, so that the reply's first bytes
            // already find the right setting.
            holding = rewrite && rewrite->applies(request);
            if (!send_all(phone.get(), request)) return;
        }
        if (fds[1].revents) {
            ssize_t n = recv(phone.get(), buf, sizeof buf, 0);
            if (n <= 0) return;
            std::string_view got(buf, static_cast<size_t>(n));
            if (!holding) {
                if (!send_all(pc, got)) return;
                // The phone's reply reaches the PC whole, and the flood starts right behind its
                // final OK.
                if (fault_ == "flood-after" && ends_with(got, kOk) && !start_endless("", "\x1b[2Jflood ")) return;
                continue;
            }
            held.append(got);
            if (rewrite->complete(request, held)) {
                // Appended, so a delayed reply not yet sent is kept in front of this one.
                pending += rewrite->rewrite(request, held);
                // The delay runs from the moment the reply is complete. The top of the loop sends
                // it, so the PC and the stop pipe stay watched meanwhile.
                due = std::chrono::steady_clock::now() + rewrite->delay(request);
                holding = false;
                held.clear();
            }
        }
    }
}

}  // namespace varn_test
