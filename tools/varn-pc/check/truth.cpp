// Where the run's facts come from: a simulated phone's root and control
// socket, or a facts file. The derived values are in derive.cpp.
#include "check/truth.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/unique_fd.h"
#include "platform/paths.h"

namespace varn_pc::check {

namespace {

// Supplies what the checks compare the phone with, and changes a simulated phone's state for them.
// use_sim sets the root under which prop, file, identity, control and put_back then work;
// use_facts fills facts_ from a JSON file instead. Methods that act return an empty string on
// success and the reason otherwise, while prop and file return an empty optional when there is
// nothing to read. Files are read afresh on each call, so a change made through control or
// put_back is seen by the next reader.
constexpr size_t kPropertyMost = 91;

// A regular file of the root, read without following a link or waiting on a FIFO.
std::optional<std::string> read_regular(const std::string& path, size_t most) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // The type is taken from the open descriptor, so it is that of the very file read below, even
    // if the path is replaced meanwhile.
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out;
    char buf[8192];
    // A file longer than `most` is cut there without an error; with a limit of 32 the first read
    // asks for 32 bytes, not 8192.
    while (out.size() < most) {
        ssize_t n = read(fd.get(), buf, std::min(sizeof buf, most - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

// Several codes can share a class: SPR, XAS, BST and VMU all give kSpr. The match is exact, case
// included, and a code not in the table gives kOther.
SalesClass sales_class(const std::string& code) {
    static const std::pair<const char*, SalesClass> table[] = {
        {"KOR", kKor}, {"VZW", kVzw}, {"SPR", kSpr}, {"XAS", kSpr}, {"BST", kSpr}, {"VMU", kSpr},
        {"USC", kUsc}, {"MTR", kMtr}, {"CRI", kCri}, {"XAR", kXar}, {"CTC", kCtc}, {"TFN", kTfn}};
    for (auto& [c, k] : table)
        if (code == c) return k;
    return kOther;
}

std::string Truth::use_sim(const std::string& root) {
    struct stat st {};
    if (stat((root + varn_paths::kPropertyStore).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return root + ": not a simulated phone's root (it has no properties store)";
    root_ = root;
    return "";
}

std::string Truth::use_facts(const std::string& path) {
    std::optional<std::string> text = read_regular(path, 1 << 20);
    if (!text) return path + ": " + (errno ? strerror(errno) : "not a regular file");
    // With exceptions turned off a syntax error yields a discarded value, which is not an object
    // either, so both cases end in the message below.
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object()) return path + ": not a JSON object";
    // An absent key is no fault and leaves the fact empty, which the checks read as unknown; only
    // a value of the wrong type is refused.
    auto str = [&](const char* key, std::optional<std::string>& out) -> std::string {
        if (!j.contains(key)) return "";
        if (!j[key].is_string()) return path + ": \"" + key + "\" is not a string";
        out = j[key].get<std::string>();
        return "";
    };
    static const char* const known[] = {"model", "serial",       "sales_code", "imei",
                                        "esn",   "phone_number", "catalogue",  "charge"};
    // Unknown keys are refused so that a misspelt fact is reported and does not pass as one that
    // was left out. A new fact has to be added to `known` as well as read below.
    for (auto& item : j.items()) {
        const std::string& key = item.key();
        if (std::find_if(std::begin(known), std::end(known), [&](const char* k) { return key == k; }) ==
            std::end(known))
            return path + ": unknown fact \"" + key +
                   "\" (known: model, serial, sales_code, imei, esn, phone_number, "
                   "catalogue, charge)";
    }
    for (auto [key, out] : {std::pair{"model", &facts_.model}, std::pair{"serial", &facts_.serial},
                            std::pair{"sales_code", &facts_.sales_code}, std::pair{"imei", &facts_.imei},
                            std::pair{"esn", &facts_.esn}, std::pair{"phone_number", &facts_.phone_number}})
        if (std::string why = str(key, *out); !why.empty()) return why;
    if (j.contains("catalogue")) {
        if (!j["catalogue"].is_array() || j["catalogue"].empty())
            return path + ": \"catalogue\" is not a list of names";
        facts_.catalogue.emplace();
        for (auto& n : j["catalogue"]) {
            if (!n.is_string()) return path + ": \"catalogue\" holds something that is not a name";
            facts_.catalogue->push_back(n.get<std::string>());
        }
    }
    if (j.contains("charge")) {
        auto& c = j["charge"];
        // The types are tested before the numbers are fetched. Three comparisons bound both ends:
        // [40, 45] is taken, while [50, 40], [-1, 5] and [90, 101] are refused.
        if (!c.is_array() || c.size() != 2 || !c[0].is_number_integer() || !c[1].is_number_integer() ||
            c[0].get<int>() < 0 || c[1].get<int>() > 100 || c[0].get<int>() > c[1].get<int>())
            return path + ": \"charge\" is not [LOW, HIGH], percent from 0 to 100";
        facts_.charge = std::pair{c[0].get<int>(), c[1].get<int>()};
    }
    // Set last, once the whole file has been accepted; after an error facts_ may already hold the
    // values read before it.
    has_facts_ = true;
    return "";
}

// Tells a run with no source of facts from one whose facts file is silent on this point, as the
// remedy differs.
std::string Truth::missing(const std::string& what) const {
    if (!any()) return "no facts of the phone to hold " + what + " to (--sim, or --facts FILE for a handset)";
    return "the facts file names nothing of " + what;
}

std::optional<std::string> Truth::prop(const std::string& name) const {
    std::optional<std::string> store = read_regular(root_ + varn_paths::kPropertyStore, 16 << 20);
    if (!store) return std::nullopt;
    size_t at = 0;
    while (at < store->size()) {
        size_t end = store->find('\n', at);
        // The last line may lack its line feed.
        if (end == std::string::npos) end = store->size();
        std::string_view line(store->data() + at, end - at);
        // The length test makes line[name.size()] valid, and the '=' keeps a name from matching a
        // longer one that begins with it, as sim.app.lock would match sim.app.locked.
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == '=') {
            std::string v(line.substr(name.size() + 1, kPropertyMost));
            // The first line with the name decides. An empty value counts as not set, so prop_or
            // gives its fallback for "name=" too.
            return v.empty() ? std::nullopt : std::optional(v);
        }
        at = end + 1;
    }
    return std::nullopt;
}

std::string Truth::prop_or(const std::string& name, const std::string& fallback) const {
    return prop(name).value_or(fallback);
}

std::optional<std::string> Truth::file(const std::string& path, size_t most) const {
    // Without a root the path would be looked up on the machine that runs the checks.
    if (root_.empty()) return std::nullopt;
    return read_regular(root_ + (path.empty() || path[0] != '/' ? "/" : "") + path, most);
}

// Bits 0x02 to 0x80 of the selector stand for the seven files in order, and the lowest set bit
// whose file can be read wins. For 0x0a that is ahrh, then dlnk. The chosen file is decrypted with
// AES-128-CBC; an empty string means no file, an empty one or a failed decryption.
std::string Truth::identity(unsigned selector) const {
    static const char* const files[] = {"ahrh", "kmem", "dlnk", "dakl2", "kmem2", "dlnk2", "dlnkm"};
    std::optional<std::string> cipher;
    for (unsigned bit = 0; bit < 7 && !cipher; ++bit)
        if (selector & (0x02u << bit)) cipher = file(std::string("/data/misc/radio/") + files[bit], 32);
    if (!cipher || cipher->empty()) return "";
    std::string key = file(varn_paths::kRadioKeyFile, 16).value_or(""),
                iv = file(varn_paths::kRadioVectorFile, 16).value_or("");
    // The cipher reads 16 bytes through each bare pointer whatever the string's length, so both
    // are brought to exactly that size.
    key.resize(16, '\0');
    iv.resize(16, '\0');
    // Whole blocks, the last one filled with zero bytes; the text ends at its first zero byte.
    size_t n = cipher->size();
    std::string in = *cipher;
    // Rounds up to whole blocks: 20 bytes become 35 / 16 * 16 = 32, and 32 stay 32.
    in.resize((n + 15) / 16 * 16, '\0');
    std::string out(in.size() + 16, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // Padding is turned off because the text is filled with zero bytes, which the default padding
    // check would reject. With whole blocks and no padding the update call yields everything, so
    // no final call is needed.
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return "";
    // Drops the spare room and whatever came from the fill before the first zero byte is looked
    // for.
    out.resize(n);
    return out.substr(0, out.find('\0'));
}

// Sends one command over a connection of its own and waits for one line. A reply that begins with
// OK gives an empty string; anything else comes back with the command in front.
std::string Truth::control(const std::string& line) const {
    std::string path = root_ + "/sim.ctl";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Equal length is refused too, as the terminating zero needs a byte; the address was zeroed,
    // so copying the path alone leaves it terminated.
    if (path.size() >= sizeof a.sun_path) return "the control socket's path is too long";
    memcpy(a.sun_path, path.c_str(), path.size());
    UniqueFd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s || connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return "no simulated phone answers on " + path + ": " + strerror(errno);
    std::string req = line + "\n";
    // MSG_NOSIGNAL turns a peer that has closed into a failed send, where SIGPIPE would end the
    // whole run.
    if (send(s.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return "cannot send";
    std::string reply;
    // One deadline for the whole reply, so a peer that sends a byte now and then cannot stretch
    // the wait past ten seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reply.find('\n') == std::string::npos && reply.size() < 4096) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
        pollfd p{s.get(), POLLIN, 0};
        // The time left is tested first because poll takes a negative timeout as no limit.
        if (left <= 0 || poll(&p, 1, left) <= 0) return "the simulated phone did not answer '" + line + "'";
        char buf[1024];
        ssize_t n = recv(s.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    reply = reply.substr(0, reply.find('\n'));
    if (reply.rfind("OK", 0) == 0) return "";
    return "'" + line + "': " + (reply.empty() ? std::string("no answer") : reply);
}

// Restores a file to content saved earlier, where an empty optional means it did not exist and is
// removed. One already gone counts as success.
std::string Truth::put_back(const std::string& path, const std::optional<std::string>& content) const {
    std::string full = root_ + (path[0] == '/' ? "" : "/") + path;
    if (!content) {
        if (unlink(full.c_str()) != 0 && errno != ENOENT) return "cannot remove " + full + ": " + strerror(errno);
        return "";
    }
    // Whole or not at all: a temporary file of its own renamed over it.
    std::string tmp = full + ".varn-pc-check." + std::to_string(getpid());
    // The temporary file lies beside its target so that rename stays within one file system. The
    // process id keeps two runs apart, and O_EXCL refuses a name already in use.
    UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    bool ok = fd && write(fd.get(), content->data(), content->size()) == static_cast<ssize_t>(content->size()) &&
              fd.reset() == 0 && rename(tmp.c_str(), full.c_str()) == 0;
    if (!ok) {
        // The reason is taken before unlink, which may change errno.
        std::string why = strerror(errno);
        unlink(tmp.c_str());
        return "cannot put back " + full + ": " + why;
    }
    return "";
}

}  // namespace varn_pc::check
