/*
 * Runs the daemon's request code inside the fuzzer process against a throw-away phone root, and
 * checks each reply it gets back. init builds the root once, records the files' starting content
 * and connects a socket pair as the PC link. An Input object then brackets each run: its
 * constructor resets the scenario and the daemon's globals, its destructor puts touched files
 * back. In between, put_file, plant, app_answer and the like shape the scenario, and route or
 * call_handler feeds a request in. The process_* functions at the end answer the daemon's calls
 * from that scenario and start no process. A broken rule ends in fail, which aborts.
 */
#include "support/fuzz_phone.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "commands/commands.h"
#include "core/at_command.h"
#include "core/dr_link.h"
#include "core/intent.h"
#include "platform/log.h"
#include "platform/phone_root.h"
#include "platform/process.h"
#include "platform/properties.h"
#include "relay/relay.h"
#include "sample_phone.h"
#include "security/security.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace varn_fuzz {

// The index is what a selector byte means in stored inputs, so inserting or reordering entries
// changes what existing inputs do. Appending does too, since the selector is taken modulo the
// count.
const char* const kFiles[] = {
    varn_paths::rel::kLockStatusFile,   // 0
    varn_paths::rel::kLimitStatusFile,  // 1
    varn_paths::rel::kSvcStatusFile,         // 2
    varn_paths::rel::kRealKeyFile,            // 3
    varn_paths::rel::kRadioKeyFile,                                  // 4 key
    varn_paths::rel::kRadioVectorFile,                                  // 5 vector
    varn_paths::rel::kImeiFile,                                  // 6 IMEI
    varn_paths::rel::kKmemFile,                                  // 7
    varn_paths::rel::kMdnFile,                                  // 8 MDN
    varn_paths::rel::kMeidFile,                                 // 9 MEID
    varn_paths::rel::kEsnFile,                                 // 10 ESN
    varn_paths::rel::kMdn2File,                                 // 11 MDN2
    varn_paths::rel::kDlnkmFile,                                 // 12
    varn_paths::rel::kCustomerFile,                               // 13
    varn_paths::rel::kFeatureFile,              // 14
    varn_paths::rel::kContentsFile,                               // 15
    varn_paths::rel::kConfigureFile,                                 // 16
    varn_paths::rel::kHwVersionFile,                                 // 17
    varn_paths::rel::kSdVersionFile,                                       // 18
    varn_paths::rel::kBatteryCapacityFile,               // 19
    varn_paths::rel::kStorageCidFile,                          // 20
    varn_paths::rel::kStorageNameFile,                         // 21
    varn_paths::rel::kMountsFile,                                           // 22
    varn_paths::rel::kGestureKeyFile,                               // 23
    varn_paths::rel::kPasswordKeyFile,                              // 24
    varn_paths::rel::kWifiStatusFile,   // 25
    varn_paths::rel::kDeviceDescriptionFile,                                   // 26
    "system/etc/varn/Fuzz.xml",                              // 27 profile "Fuzz"
    "proc/4242/stat",                                        // 28 the server's stat
};
const size_t kFileCount = sizeof kFiles / sizeof kFiles[0];

// Any byte selects something: with 29 entries, the character '0' (48) gives 48 % 29 = 19, the
// battery capacity file.
const char* file_by_selector(uint8_t selector) { return kFiles[selector % kFileCount]; }

// Paths where a FIFO, link or directory may stand in for the file. Callers index this themselves,
// modulo kPlantableCount: with 21 entries, '0' (48) gives 6, the IMEI file. The order matters to
// stored inputs, as in kFiles.
const char* const kPlantable[] = {
    varn_paths::rel::kLockStatusFile,   // 0
    varn_paths::rel::kLimitStatusFile,  // 1
    varn_paths::rel::kSvcStatusFile,         // 2
    varn_paths::rel::kRealKeyFile,            // 3
    varn_paths::rel::kRadioKeyFile,                                  // 4
    varn_paths::rel::kRadioVectorFile,                                  // 5
    varn_paths::rel::kImeiFile,                                  // 6
    varn_paths::rel::kMdnFile,                                  // 7
    varn_paths::rel::kMeidFile,                                 // 8
    varn_paths::rel::kEsnFile,                                 // 9
    varn_paths::rel::kMdn2File,                                 // 10
    varn_paths::rel::kHwVersionFile,                                 // 11
    varn_paths::rel::kSdVersionFile,                                       // 12
    varn_paths::rel::kBatteryCapacityFile,               // 13
    varn_paths::rel::kGestureKeyFile,                               // 14
    varn_paths::rel::kPasswordKeyFile,                              // 15
    varn_paths::rel::kWifiStatusFile,   // 16
    varn_paths::rel::kDeviceDescriptionFile,                                   // 17
    "system/etc/varn/Fuzz.xml",                              // 18
    varn_paths::rel::kPropertyStore,                                            // 19
    varn_paths::rel::kPropertyLock,                                      // 20
};
const size_t kPlantableCount = sizeof kPlantable / sizeof kPlantable[0];

namespace {

constexpr const char* kLockFile = varn_paths::rel::kLockStatusFile;
constexpr const char* kLimitFile = varn_paths::rel::kLimitStatusFile;
constexpr const char* kSvcFile = varn_paths::rel::kSvcStatusFile;
// Written by process_popen without touch, so it is not restored between inputs; each popen of df
// replaces it before it is read.
constexpr char kDfFile[] = ".fuzz-df-output";
// The target of every planted link: root-only, and outside every path the
// daemon reads. Its marker never appears in a reply unless an input brought
// it in itself.
constexpr char kSecretFile[] = ".fuzz-root-only/secret";
constexpr char kSecretMarker[] = "S3CRET";
// The marker is repeated so that a partial leak is noticed too: any 12 bytes in a row from the
// repeated part hold one whole marker. The seven comma-separated fields ending in OK have the same
// shape as the default service answer set in Input, so a reader that follows the link finds
// content of a familiar form.
constexpr char kSecret[] = "S3CRET,S3CRET,S3CRET,S3CRET,S3CRET,S3CRET,OK";
// Files the daemon itself writes or deletes: put back after every input.
const char* const kDaemonWritten[] = {varn_paths::rel::kPropertyStore, varn_paths::rel::kRealKeyFile,
                                      varn_paths::rel::kDeviceDescriptionFile, kSvcFile, kLockFile, kLimitFile};

// Per thread because the fork hook runs in the thread that forks: only forks made by the thread
// running an input are refused, not those of other threads.
thread_local bool t_in_input = false;
int g_report_fd = 2;
std::string g_root;
int g_pc_fd = -1;      // the PC's end of the data-router link
int g_server_fd = -1;  // the server's end of the relay connection
int g_home_fd = -1;    // the working directory the fuzzer was started in
int g_root_fd = -1;

// A path without an entry has not been recorded yet, which is different from an entry holding
// nullopt: that one says the file did not exist and must be removed again.
std::map<std::string, std::optional<std::string>> g_baseline;  // content before any input (nullopt: absent)
// Paths changed during the current input, which the Input destructor hands to restore.
std::set<std::string> g_touched;
// Indexed by App: 0 lock, 1 limit, 2 service data. nullopt means the app leaves no file after its
// broadcast.
std::optional<std::string> g_app[3];
// When set, this wins over g_app for the same app: the broadcast leaves this node where the status
// file would be.
std::optional<Node> g_app_node[3];
bool g_marker_brought = false;  // the input itself wrote or sent the secret's marker
// What df prints; nullopt makes process_popen fail.
std::optional<std::string> g_df;
int g_signal_result = 0;
std::vector<std::string> g_intents;
// Holds both the sync-mount command lines and the commands given to process_popen.
std::vector<std::string> g_shell;
// Streams given out and not yet closed. The Input destructor closes what a handler left open, so
// descriptors do not pile up over many inputs.
std::set<FILE*> g_popened;
// The children the daemon asked for during this input (none is started): a
// number above every process id the kernel gives (pid_max is at most 2^22),
// so a call that reached the kernel with it could touch no process.
enum class ChildKind { kBroadcast, kCommand };
constexpr pid_t kFirstChild = (1 << 22) + 1;
pid_t g_next_child = kFirstChild;
// The kind recorded here decides which calls a child may receive: broadcasts may be killed or
// probed, commands may be waited for.
std::map<pid_t, ChildKind> g_children;

// A regular file's content; nullopt when there is none (or anything else is there).
std::optional<std::string> load(const std::string& rel) {
    // O_NONBLOCK keeps the open from hanging on a planted FIFO that has no writer, and O_NOFOLLOW
    // makes it fail on a planted link instead of reading the target. A directory or FIFO does open
    // here and is turned away by the S_ISREG test below.
    int fd = open((g_root + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    // A read error ends the loop just as the end of the file does, so the bytes read up to then
    // are returned.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// True when something other than a regular file is at `rel` (a planted node).
bool odd_node(const std::string& rel) {
    // lstat looks at the link itself; stat would follow a planted link to the secret, which is a
    // regular file, and report nothing odd. An absent path counts as not odd.
    struct stat st {};
    return lstat((g_root + "/" + rel).c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// Removes a file, a node or a whole directory tree. remove_all does not follow links, so the
// target of a planted link survives, and a path that is already absent is no error.
void forget(const std::string& rel) {
    std::error_code ec;
    fs::remove_all(g_root + "/" + rel, ec);
}

// Writes a temporary file beside the target and renames it, so the path holds either the old
// content or the complete new one. It does not record the path: a caller that wants the change
// undone after the input must call touch first.
void store(const std::string& rel, std::string_view content) {
    std::string path = g_root + "/" + rel;
    std::error_code ec;
    if (odd_node(rel)) forget(rel);  // a file is never renamed over a directory
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::string tmp = path + ".fuzz-tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot write %s: %s", tmp.c_str(), strerror(errno));
    size_t done = 0;
    // write may take fewer bytes than asked, so the rest is offered again from where it stopped.
    // Empty content skips the loop and leaves an empty file, which is not the same as an absent
    // one.
    while (done < content.size()) {
        ssize_t w = ::write(fd, content.data() + done, content.size() - done);
        if (w <= 0) fail("cannot write %s", tmp.c_str());
        done += static_cast<size_t>(w);
    }
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) fail("cannot rename %s", tmp.c_str());
}


// Must run before the path is changed. On first sight of a path its present content becomes the
// baseline, so a call after the change would make that change permanent. Paths recorded by init
// keep their first baseline.
void touch(const std::string& rel) {
    if (g_baseline.find(rel) == g_baseline.end()) g_baseline[rel] = load(rel);
    g_touched.insert(rel);
}

// Makes a node of `rel` in the phone root (whatever was there goes first).
void make_node(const std::string& rel, Node node) {
    std::string path = g_root + "/" + rel;
    // mkfifo, symlink and mkdir all fail with EEXIST when something is at the path, so it is
    // cleared first.
    forget(rel);
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    int rc = 0;
    switch (node) {
    case Node::kFifo: rc = mkfifo(path.c_str(), 0666); break;
    case Node::kLinkToSecret: rc = symlink((g_root + "/" + kSecretFile).c_str(), path.c_str()); break;
    case Node::kDirectory: rc = mkdir(path.c_str(), 0755); break;
    }
    if (rc != 0) fail("cannot plant at %s: %s", rel.c_str(), strerror(errno));
}

// Expects a baseline entry for the path. Without one, operator[] would create an empty entry and
// the file would be deleted as one that never existed.
void restore(const std::string& rel) {
    const std::optional<std::string>& want = g_baseline[rel];
    // This has to come before the comparison: load gives nullopt for a planted node, which would
    // equal the baseline of an absent file and leave the node in place.
    if (odd_node(rel)) forget(rel);
    std::optional<std::string> now = load(rel);
    // Most of the saving is here: an unchanged file is read but not rewritten.
    if (now == want) return;
    if (want) store(rel, *want);
    else forget(rel);
}

// Takes what is already queued and never waits. It stops when the queue is empty, the peer has
// closed or an error occurs, and these look alike to the caller. A negative descriptor gives an
// empty string, which covers the relay when no server is attached.
std::string drain(int fd) {
    std::string out;
    if (fd < 0) return out;
    char buf[8192];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

// Makes bytes printable for a report. The backslash is escaped as well, so "\x0d" in the output
// always stands for a byte and not for typed text. At most 300 bytes of up to four characters each
// are shown, 1203 characters with the dots, which fits the line buffer of fail.
std::string shown(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes.substr(0, 300)) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (bytes.size() > 300) out += "...";
    return out;
}

// The name of a process as the kernel writes it in its stat file: between
// the first "(" and the first ")" after it, at most 255 characters.
std::string stat_name(int pid) {
    std::optional<std::string> stat = load("proc/" + std::to_string(pid) + "/stat");
    if (!stat) return "";
    size_t open = stat->find('(');
    if (open == std::string::npos) return "";
    size_t close = stat->find(')', open + 1);
    if (close == std::string::npos) return "";
    // For "4242 (lqrduxel) S" the brackets are at 5 and 14, so 14 - 5 - 1 = 8 characters are
    // taken.
    std::string name = stat->substr(open + 1, std::min<size_t>(close - open - 1, 255));
    return name.substr(0, name.find('\0'));  // the name as a C string
}

// ---- replies ------------------------------------------------------------

void check_key_frame(std::string_view payload, const char* what) {
    // The 20 bytes are a quote, 16 characters, a quote at index 17 and the line end. The size is
    // tested first so that the indexing stays in range. The 16 characters themselves are not
    // judged.
    if (payload.size() != 20 || payload[0] != '"' || payload[17] != '"' || payload.substr(18) != "\r\n")
        fail("%s: key reply is not a 20-byte frame: %s", what, shown(payload).c_str());
}

// The token of an AT+PROF= request: the first run of non-white-space bytes
// after the command, at most 49 of them.
std::string prof_token(std::string_view req) {
    // 8 is the length of "AT+PROF=", and the request must be at least that long or substr throws.
    // For AT+PROF= "Fuzz" with one space before the quote, i moves to 9 and the token is the
    // quoted name, quotes included.
    size_t i = 8;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (i < req.size() && ws(req[i])) ++i;
    size_t j = i;
    while (j < req.size() && !ws(req[j]) && req[j] != '\0') ++j;
    return std::string(req.substr(i, std::min<size_t>(j - i, 49)));
}

// The first character of the token picks the form, and with it the shape the payload must have:
// '?' the catalogue, '"' a size, CONTINUE a chunk or the end mark. A request with none of these
// must get an empty payload, and for the three forms the error text is accepted as well.
void check_prof(std::string_view req, std::string_view payload) {
    std::string token = prof_token(req);
    const std::string err = "+CME ERROR:2000\r\n";
    if (token.empty() || (token[0] != '?' && token[0] != '"' && token.rfind("CONTINUE", 0) != 0)) {
        if (!payload.empty()) fail("AT+PROF= without a form answered %s", shown(payload).c_str());
        return;
    }
    if (payload == err) return;
    if (!starts_with(payload, "+PROF:")) fail("AT+PROF= payload without heading: %s", shown(payload).c_str());
    std::string_view body = payload.substr(6);
    if (token[0] == '?') {
        // The 6 bytes taken off are the closing "\r\nOK\r\n". Because ends_with is tested first,
        // the subtraction cannot go below zero.
        if (!ends_with(body, "\r\nOK\r\n") || body.size() - 6 > 199)
            fail("AT+PROF=? catalogue malformed: %s", shown(payload).c_str());
    } else if (token[0] == '"') {
        if (!starts_with(body, "3GNORMAL,") || !ends_with(body, ",#OK#\r\n"))
            fail("AT+PROF= size reply malformed: %s", shown(payload).c_str());
        // 9 is the length of "3GNORMAL," and 7 that of ",#OK#\r\n". With a size of 25 the body has
        // 18 bytes, so 18 - 9 - 7 = 2 digits are left. If the size is absent and both tests above
        // share one comma, the length wraps round, substr takes the rest "#OK#\r\n", and the digit
        // test rejects it.
        std::string_view digits = body.substr(9, body.size() - 9 - 7);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
            fail("AT+PROF= size is not decimal: %s", shown(payload).c_str());
    } else if (body != "OK\r\n") {
        // A chunk is its count, a comma, that many bytes and "#OK#\r\n". Only the first comma
        // separates, as the profile's own bytes may contain more.
        size_t comma = body.find(',');
        std::string_view digits = body.substr(0, comma);
        if (comma == std::string_view::npos || digits.empty() || digits.size() > 3 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos)
            fail("AT+PROF= chunk without a count: %s", shown(payload).c_str());
        // At most three digits get this far, so the conversion cannot overflow. A full chunk of
        // 128 has a body of 3 + 1 + 128 + 6 = 138 bytes.
        size_t n = std::stoul(std::string(digits));
        if (n < 1 || n > 128 || body.size() != comma + 1 + n + 6 || !ends_with(body, "#OK#\r\n"))
            fail("AT+PROF= chunk count %zu does not match its bytes: %s", n, shown(payload).c_str());
    }
}

void check_battery(std::string_view p) {
    // Level 6 is listed twice because it comes with two voltages, 4150 and 4210; the other levels
    // have one each.
    static const char* const kLevels[] = {"0 VOLT=3600", "1 VOLT=3640", "2 VOLT=3700", "3 VOLT=3800",
                                          "4 VOLT=3900", "5 VOLT=4020", "6 VOLT=4150", "6 VOLT=4210"};
    bool known = false;
    for (const char* level : kLevels)
        if (p == std::string("\r\nBATGETLEVEL=") + level + "mV\r\n") known = true;
    if (!known) fail("AT+BATGETLEVEL? payload not one of the levels: %s", shown(p).c_str());
}

// A request dispatched to row `row`: the reply must be one of the three framings.
void check_dispatched(int row, std::string_view req, std::string_view reply) {
    const std::string ok = "\r\nOK\r\n";
    const std::string error = "\r\nERROR\r\n";
    // The framings are tried from the simplest on: OK alone, then the echoed request with ERROR.
    // What passes these two must be text followed by OK, and only that text is examined per row.
    if (reply == ok) return;
    if (reply == std::string(req) + error) return;
    if (!ends_with(reply, ok)) fail("row %d: reply is neither OK, ERROR nor text+OK: %s", row, shown(reply).c_str());
    std::string_view first = reply.substr(0, reply.size() - ok.size());
    if (first.size() > static_cast<size_t>(AT_BUFFER_SIZE)) fail("row %d: reply of %zu bytes", row, first.size());
    // This row is settled before the prefix test because its good answer carries no echo of the
    // request and would fail there.
    if (row == 17) {  // AT*SYNC*UMS answers from the start of the buffer
        if (first != "OK UMS : 0" && first != std::string(req) + error)
            fail("AT*SYNC*UMS reply: %s", shown(reply).c_str());
        return;
    }
    // The payload starts after the echoed request and the row's own reply prefix, so the checks
    // below see neither.
    std::string prefix = std::string(req) + gAtCommandTable[row].replyPrefix;
    if (!starts_with(first, prefix)) fail("row %d: reply does not start with the echo: %s", row, shown(reply).c_str());
    std::string_view p = first.substr(prefix.size());
    switch (row) {
    case 0: check_battery(p); break;
    case 4: check_prof(req, p); break;
    case 5:
        if (p != "SUCCESS\r\n") fail("AT+PASSWORDINPUT payload: %s", shown(p).c_str());
        break;
    case 6:
        if (p != "SUCCESS\r\n" && p != "WAIT\r\n") fail("AT+DEVAUTH payload: %s", shown(p).c_str());
        break;
    case 7:
        if (p != "FAIL\r\n") check_key_frame(p, "AT+CERTKEY");
        break;
    case 8: check_key_frame(p, "AT+SECUKEY"); break;
    case 9:
        if (p != "SUCCESS\r\n" && p != "FAIL\r\n") fail("AT+AUTHKEY= payload: %s", shown(p).c_str());
        break;
    case 10:
        // The payload is built up to 1999 characters and then loses its final ';', which leaves at
        // most 1998.
        if (p.find(' ') != std::string_view::npos || p.find('\n') != std::string_view::npos || p.size() > 1998)
            fail("AT+SIZECHECK= result not squeezed: %s", shown(p).c_str());
        break;
    case 11:
        if (p != "\r\n+CME ERROR:NG" &&
            !((starts_with(p, "+SVCIFPGM:1,1,") || starts_with(p, "+SVCIFPGM:1,2,")) && ends_with(p, ",OK\r\n")))
            fail("AT+SVCIFPGM= payload: %s", shown(p).c_str());
        break;
    case 13:
    case 14:
        if (p.size() > 32 || p.find('\0') != std::string_view::npos)
            fail("row %d: identity value of %zu bytes: %s", row, p.size(), shown(p).c_str());
        break;
    case 15:
    // Replies of OK alone or ERROR have returned already, so arriving here means that unexpected
    // text was sent.
    case 16: fail("row %d answers OK alone, got text: %s", row, shown(reply).c_str());
    // The remaining rows have their framing and echo checked, but not their payload.
    default: break;
    }
}

// Compares whole lines, so an added option or any request text carried into the command makes the
// broadcast unlisted.
bool allowed_intent(std::string_view line) {
    static const char* const kLines[] = {
        "am broadcast -a com.intent.action.VARN_WSSERVICE_START", "am broadcast -a com.intent.action.VARN_APP_START",
        "am broadcast -a com.intent.action.VARN_WSSERVICE_STOP",  "am broadcast -a com.intent.action.VARN_APP_STOP",
        "am broadcast -a com.intent.action.VARN_GET_LOCK_STATUS", "am broadcast -a com.intent.action.VARN_GET_EAS_STATUS",
        "am broadcast -a com.intent.action.VARN_AUTHKEY_OK",      "am broadcast -a com.intent.action.SVC_IF_PGM",
    };
    for (const char* l : kLines)
        if (line == l) return true;
    return false;
}

// Accepts the mount command as it stands or with " -e Mount " and exactly one ASCII letter or
// digit: "-e Mount 1" passes, "-e Mount 12" does not. The limit of 0x80 is there because isalnum
// follows the locale and may accept higher bytes.
bool allowed_shell(std::string_view line) {
    static const std::string plain =
        "am start -a com.qel.android.tundlauncher.SyncUMSMount -c android.intent.category.DEFAULT "
        "-n com.qel.android.tundlauncher/.SyncUMSMount";
    if (line == plain) return true;
    std::string with = plain + " -e Mount ";
    return line.size() == with.size() + 1 && starts_with(line, with) && isalnum(static_cast<unsigned char>(line.back())) &&
           static_cast<unsigned char>(line.back()) < 0x80;
}

}  // namespace

// ---- set-up and inputs ----------------------------------------------------

void init() {
    // init is called both at fuzzer start and by each Input, so only the first call does the work.
    static bool done = false;
    if (done) return;
    done = true;
    // Taken before anything can fail, so that reports still reach the original stderr if
    // descriptor 2 is redirected later.
    g_report_fd = dup(2);
    // Every child of the daemon is asked of the stand-ins below; a fork
    // that is not (the C library's own, during an input) aborts the input.
    pthread_atfork(
        [] {
            if (t_in_input) fail("fork from a handler, outside the platform's process calls");
        },
        nullptr, nullptr);
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vfz.XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
    if (!mkdtemp(tmpl.data())) fail("mkdtemp %s: %s", tmpl.c_str(), strerror(errno));
    g_root = tmpl;
    varn_sample::make_sample_phone(g_root);
    // What the sample handset may not carry yet, and the fuzzer's own server entry.
    for (const char* dir : {varn_paths::rel::kWifiFolder, "efs/FactoryApp", varn_paths::rel::kProfileFolder,
                            "sys/class/power_supply/battery", "sys/block/mmcblk0/device", "proc/4242"})
        fs::create_directories(fs::path(g_root) / dir);
    if (!load(varn_paths::rel::kBatteryCapacityFile)) store(varn_paths::rel::kBatteryCapacityFile, "85\n");
    if (!load("system/etc/varn/Fuzz.xml")) store("system/etc/varn/Fuzz.xml", "<Profile name=\"Fuzz\"/>\n");
    // The name in brackets must stay equal to the one process_signal expects; otherwise signals to
    // the server abort the input.
    store("proc/4242/stat", "4242 (lqrduxel) S 1 4242 4242 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0\n");
    store(kSecretFile, kSecret);
    // The modes are what a root-only file would have, but the fuzzer's user owns it, so code that
    // follows a planted link can normally still read the marker and the check in route can notice
    // it.
    chmod((g_root + "/" + kSecretFile).c_str(), 0600);
    chmod((g_root + "/" + fs::path(kSecretFile).parent_path().string()).c_str(), 0700);
    // Baselines are taken after the files above are in place. A file stored later than this would
    // not count as original state.
    for (size_t i = 0; i < kFileCount; ++i) g_baseline[kFiles[i]] = load(kFiles[i]);
    for (const char* f : kDaemonWritten) g_baseline[f] = load(f);
    for (size_t i = 0; i < kPlantableCount; ++i) g_baseline[kPlantable[i]] = load(kPlantable[i]);
    // abort does not run exit handlers, so after a failed check the directory stays on disk.
    atexit([] {
        std::error_code ec;
        fs::remove_all(g_root, ec);
    });

    // The daemon runs with the root as its working directory; the fuzzer's
    // own paths (corpus, artifacts) stay relative to where it was started,
    // so the root is entered only while an input runs.
    g_home_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    g_root_fd = open(g_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_home_fd < 0 || g_root_fd < 0 || fchdir(g_root_fd) != 0) fail("cannot enter %s", g_root.c_str());
    setenv("VARN_ROOT", g_root.c_str(), 1);
    if (phone_root_init(true) != 0) fail("phone root %s refused", g_root.c_str());
    log_init();
    if (fchdir(g_home_fd) != 0) fail("cannot leave %s", g_root.c_str());

    // sv[0] is the daemon's end of the link, sv[1] the PC's.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair: %s", strerror(errno));
    // One thread writes the reply and only afterwards reads it, so a full socket buffer would
    // block with nobody to empty it. Hence 1 MiB is asked for at both ends; the kernel may grant
    // less.
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    gDrSocket.store(sv[0]);
    g_pc_fd = sv[1];
}

// Targets create this object before they use the phone. Being tied to scope, the clean-up also
// happens when a target returns early.
Input::Input() {
    init();
    if (fchdir(g_root_fd) != 0) fail("cannot enter %s", g_root.c_str());
    t_in_input = true;
    gDataPath.store(DATA_PATH_DEFAULT);
    gDisconnectForwarded.store(false);
    gLockQuerySent = 0;
    gDevAuthPassed = 0;
    memset(gSecuKey, 0, sizeof gSecuKey);
    gDevFileInfo = DevFileInfo{};
    // By default the apps report no lock and no limit, and the service answers with a complete
    // record, so an input has to spell out only what differs.
    g_app[0] = "False";
    g_app[1] = "False";
    g_app[2] = "a,b,c,d,e,f,OK";
    for (auto& node : g_app_node) node.reset();
    g_marker_brought = false;
    g_df = "Filesystem   Size   Used   Free   Blksize\n/data   1.9G   1.2G   700M   4096\n";
    g_signal_result = 0;
    g_intents.clear();
    g_shell.clear();
    g_children.clear();
    // Child numbers restart with each input, so a replayed input sees the same numbers as before.
    g_next_child = kFirstChild;
    g_touched.clear();
    // Drops bytes the daemon may have sent after the last read, which would otherwise appear in
    // front of this input's first reply.
    drain(g_pc_fd);
}

Input::~Input() {
    // Goes first because it still runs daemon code, which needs the root as working directory and
    // should be finished before files are restored.
    if (g_server_fd >= 0) detach_server();
    // The daemon writes these without passing through touch, so they are restored whether or not
    // the input named them.
    for (const char* f : kDaemonWritten) g_touched.insert(f);
    for (const std::string& rel : g_touched) restore(rel);
    for (FILE* f : g_popened) fclose(f);
    g_popened.clear();
    gDataPath.store(DATA_PATH_DEFAULT);
    t_in_input = false;
    if (fchdir(g_home_fd) != 0) fail("cannot leave %s", g_root.c_str());
}

void put_file(std::string_view rel, std::string_view content) {
    touch(std::string(rel));
    // An input that writes the marker itself may see it come back in a reply, so the leak check in
    // route is switched off until the next input.
    if (content.find(kSecretMarker) != std::string_view::npos) g_marker_brought = true;
    store(std::string(rel), content);
}

void plant(std::string_view rel, Node node) {
    touch(std::string(rel));
    make_node(std::string(rel), node);
}

void remove_file(std::string_view rel) {
    touch(std::string(rel));
    forget(std::string(rel));
}

std::string read_file(std::string_view rel) { return load(std::string(rel)).value_or(""); }

// Uses the daemon's own property code, so its rules apply, and a refusal is ignored. Key and value
// end at their first zero byte. The store is put back with the daemon-written files.
void set_prop(std::string_view key, std::string_view value) {
    property_set(std::string(key).c_str(), std::string(value).c_str());
}

// Clears a planted node, so of app_answer and app_plant the later call decides.
void app_answer(App app, std::optional<std::string> content) {
    g_app[static_cast<int>(app)] = std::move(content);
    g_app_node[static_cast<int>(app)].reset();
}
void app_plant(App app, Node node) { g_app_node[static_cast<int>(app)] = node; }
void df_output(std::optional<std::string> text) { g_df = std::move(text); }
void signal_result(int result) { g_signal_result = result; }

// Does nothing while a server is attached. sv[0] goes to the daemon as its client connection, and
// sv[1] is kept here to read what the relay forwards.
void attach_server() {
    if (g_server_fd >= 0) return;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair: %s", strerror(errno));
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    g_server_fd = sv[1];
    gDataPath.store(DATA_PATH_DUXEL);
    gPcsyncClientSocket.store(sv[0]);
}

void detach_server() {
    if (g_server_fd < 0) return;
    // The monitor thread's close-down: path first, then the connection.
    gDataPath.store(DATA_PATH_DEFAULT);
    // The exchange takes the descriptor out of the shared variable, so it is closed here once, or
    // not at all if the relay has already given it up.
    int fd = gPcsyncClientSocket.exchange(-1);
    if (fd >= 0) close(fd);
    close(g_server_fd);
    g_server_fd = -1;
    dr_notify_duxel_stop();
    dr_process_varn_app(0);
}

std::string take_server_bytes() { return drain(g_server_fd); }

// Sends one received chunk through the daemon and checks the reply against what the data path and
// the chunk call for. nullopt means the chunk was not run because it would restart the phone; an
// empty string means that nothing was answered.
std::optional<std::string> route(std::string_view chunk) {
    static char recv_buf[AT_BUFFER_SIZE];
    static char cmd_buf[AT_BUFFER_SIZE];
    // A longer chunk is cut to what one receive can hold.
    size_t n = std::min(chunk.size(), static_cast<size_t>(AT_BUFFER_SIZE));
    if (n == 0) return std::string();  // a receive of 0 bytes is the peer closing, never routed
    memcpy(recv_buf, chunk.data(), n);
    std::string_view req(recv_buf, n);

    int before = gDataPath.load();
    if (before != DATA_PATH_DEFAULT && before != DATA_PATH_DUXEL) fail("data path %d between chunks", before);
    // Short means one byte, any byte followed by a carriage return, or a bare "\r\n". So "A\r" is
    // short, while "AT" is not.
    bool is_short = n == 1 || (n == 2 && (req[1] == '\r' || (req[0] == '\r' && req[1] == '\n')));
    int row = -1;
    int path = before;
    if (before == DATA_PATH_DEFAULT && !is_short) {
        // The lookup is done here ahead of the real routing to learn which row and path to expect,
        // and to stop before the restart row is dispatched.
        path = dr_find_at_command(recv_buf, static_cast<int>(n), &row);
        if (row == 1) return std::nullopt;  // AT+QRD? restarts the phone: never here
    }

    dr_route_chunk(recv_buf, static_cast<int>(n), cmd_buf);
    std::string reply = drain(g_pc_fd);
    // Must come before the leak check below: a request is echoed in its reply, so a marker sent by
    // the PC is no leak.
    if (req.find(kSecretMarker) != std::string_view::npos) g_marker_brought = true;
    if (!g_marker_brought && reply.find(kSecretMarker) != std::string::npos)
        fail("the root-only secret reached the PC: %s", shown(reply).c_str());

    if (before != DATA_PATH_DUXEL && is_short) {
        if (reply != "NA") fail("short chunk %s answered %s", shown(req).c_str(), shown(reply).c_str());
    } else if (path == DATA_PATH_DUXEL) {
        if (!reply.empty()) fail("relay chunk %s answered to the PC: %s", shown(req).c_str(), shown(reply).c_str());
    } else if (path == DATA_PATH_DEFAULT) {
        // The length is given because the pattern contains a zero byte, at which a plain literal
        // would end. This one unmatched chunk gets no answer; the others get "NA".
        bool disconnect = n >= 3 && req.substr(0, 3) == std::string_view("\x81\x00\x03", 3);
        if (reply != (disconnect ? "" : "NA"))
            fail("unmatched chunk %s answered %s", shown(req).c_str(), shown(reply).c_str());
    } else if (static_cast<unsigned char>(req[n - 1]) == 0x03 || n > AT_BUFFER_SIZE - 2) {
        // A request ending in End of Text (0x03), or one that leaves fewer than two bytes free in
        // the buffer, must be dropped in silence.
        if (!reply.empty()) fail("dropped request %s answered %s", shown(req).c_str(), shown(reply).c_str());
    } else {
        check_dispatched(row, req, reply);
    }
    // After a relay chunk the path may be back at default (no server to wake).
    int after = gDataPath.load();
    // With no server attached, the path must be back at default after any request. It may stay at
    // the relay only when this chunk itself was for the relay.
    bool path_ok = after == DATA_PATH_DEFAULT || (path == DATA_PATH_DUXEL && after == DATA_PATH_DUXEL);
    if (g_server_fd < 0 && !path_ok) fail("data path %d after chunk %s", after, shown(req).c_str());
    return reply;
}

// Dispatches one row directly, without lookup, reply framing or the checks of route. The caller
// gets the whole buffer, including bytes past the returned length, and has to cut it by that
// length itself.
int call_handler(int row, std::string_view request, std::string* buffer) {
    static char buf[AT_BUFFER_SIZE];
    memset(buf, 0, sizeof buf);
    // Two bytes at the end stay zero, so even the longest request is terminated for handlers that
    // treat the buffer as a C string.
    size_t n = std::min(request.size(), static_cast<size_t>(AT_BUFFER_SIZE - 2));
    memcpy(buf, request.data(), n);
    int r = dr_dispatch_at_command(buf, static_cast<int>(n), row);
    if (r > AT_BUFFER_SIZE) fail("row %d returned %d, past the buffer", row, r);
    if (buffer) buffer->assign(buf, sizeof buf);
    return r;
}

const std::vector<std::string>& intents() { return g_intents; }
const std::vector<std::string>& shell_commands() { return g_shell; }

// Does not return, and callers rely on that: they go on to use values that are valid only if the
// check before passed.
void fail(const char* fmt, ...) {
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (len < 0) len = 0;
    // vsnprintf returns the length the text would have had. For a text of 3000 characters len
    // becomes 2046, the newline replaces the terminating zero at that index, and 2047 bytes are
    // written.
    if (len > static_cast<int>(sizeof line) - 2) len = static_cast<int>(sizeof line) - 2;
    line[len++] = '\n';
    // Writes straight to the descriptor, since abort need not flush stdio buffers. The results are
    // tested only to be consumed; nothing can be done about a failed write here.
    if (write(g_report_fd, "varn fuzz check failed: ", 24) < 0 || write(g_report_fd, line, static_cast<size_t>(len)) < 0) {
    }
    abort();
}

// Gives at least one part, even for empty input, so parts[0] may be used without a check. Adjacent
// separators give empty parts: "a|~||~|b" becomes "a", "" and "b". The parts are views into the
// input's bytes and last no longer than these do.
std::vector<std::string_view> split_parts(const uint8_t* data, size_t size) {
    std::vector<std::string_view> parts;
    std::string_view all(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (;;) {
        size_t at = all.find("|~|", start);
        parts.push_back(all.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 3;
    }
    return parts;
}

// Keeps an absent part (nullopt) apart from an empty one (""), which callers turn into an absent
// file and an empty file.
std::optional<std::string> part_at(const std::vector<std::string_view>& parts, size_t i) {
    if (i >= parts.size()) return std::nullopt;
    return std::string(parts[i]);
}

}  // namespace varn_fuzz

using namespace varn_fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    init();
    return 0;
}

// ---- the platform's process calls (platform/process.h) ---------------------
// No process is started and no time passes.

namespace {

bool child_of_kind(pid_t pid, ChildKind kind) {
    auto it = g_children.find(pid);
    return it != g_children.end() && it->second == kind;
}

}  // namespace

// A broadcast: the companion apps answer at once from the input's scenario,
// as the simulated apps do (complete file, renamed). The sync-mount command
// line: it succeeds. Any other command line aborts the input.
pid_t process_fork_shell(const char* command_line) {
    if (!command_line) fail("a child without a command line");
    std::string line = command_line;
    ChildKind kind;
    if (allowed_intent(line)) {
        kind = ChildKind::kBroadcast;
        g_intents.push_back(line);
        // The file goes through plant or put_file, so it is recorded and undone after the input.
        // With neither a node nor content set, nothing is written, and whatever was at the path
        // stays.
        auto answer = [](const char* rel, int app) {
            if (g_app_node[app]) plant(rel, *g_app_node[app]);
            else if (g_app[app]) put_file(rel, *g_app[app]);
        };
        if (line.find("VARN_GET_LOCK_STATUS") != std::string::npos) answer(kLockFile, 0);
        if (line.find("VARN_GET_EAS_STATUS") != std::string::npos) answer(kLimitFile, 1);
        if (line.find("SVC_IF_PGM") != std::string::npos) answer(kSvcFile, 2);
    } else if (allowed_shell(line)) {
        kind = ChildKind::kCommand;
        g_shell.push_back(line);
    } else {
        fail("a child for a command line neither in the contract nor the sync-mount one: %s", shown(line).c_str());
    }
    pid_t pid = g_next_child++;
    g_children[pid] = kind;
    return pid;
}

// A broadcast's process group may be killed, and its child probed: it has
// ended and been collected at once. The object-exchange server may be sent
// SIGUSR1 and SIGUSR2, with the result the input chose. Nothing else.
int process_signal(pid_t pid, int signo) {
    // A negative number addresses the process group, here the one led by the broadcast's child.
    if (pid < 0 && child_of_kind(-pid, ChildKind::kBroadcast) && signo == SIGKILL) return 0;
    // Signal 0 only asks whether the process exists; ESRCH answers that it has gone, so the caller
    // has nothing left to wait for.
    if (child_of_kind(pid, ChildKind::kBroadcast) && signo == 0) {
        errno = ESRCH;
        return -1;
    }
    if (signo != SIGUSR1 && signo != SIGUSR2) fail("signal %d to process %d from a handler", signo, static_cast<int>(pid));
    // The name is read at the moment of the signal from the phone root, where an input may have
    // rewritten the stat file. A process without a readable stat has an empty name and is refused
    // as well.
    if (stat_name(static_cast<int>(pid)) != "lqrduxel")
        fail("signal %d to process %d, whose name is \"%s\"", signo, static_cast<int>(pid),
             shown(stat_name(static_cast<int>(pid))).c_str());
    if (g_signal_result != 0) {
        errno = ESRCH;
        return -1;
    }
    return 0;
}

// Only the command runner waits, and only for its own child, which ended well.
pid_t process_wait(pid_t pid, int* status, int) {
    if (!child_of_kind(pid, ChildKind::kCommand)) fail("a wait for process %d, not a command's child", static_cast<int>(pid));
    // A status of 0 reads as a normal exit with code 0.
    if (status) *status = 0;
    return pid;
}

// Reports the whole interval as slept, with nothing left over, so waiting loops go through their
// rounds without delay. left must not be null.
int process_sleep(struct timespec* left) {
    *left = timespec{};
    return 0;
}

// Only "df" for reading: its output is the input's (or it cannot be started).
FILE* process_popen(const char* command, const char* mode) {
    // Logged before the check, so a refused command is recorded too.
    g_shell.push_back(command ? command : "");
    if (!command || strcmp(command, "df") != 0 || !mode || (strcmp(mode, "r") != 0 && strcmp(mode, "re") != 0))
        fail("popen of %s: only \"df\" for reading is allowed", command ? shown(command).c_str() : "(null)");
    if (!g_df) {
        errno = EMFILE;
        return nullptr;
    }
    // The caller gets an ordinary file with the prepared text in place of a pipe, so it must be
    // closed with process_pclose, which knows the streams given out here.
    store(kDfFile, *g_df);
    FILE* f = fopen((g_root + "/" + kDfFile).c_str(), "re");
    if (f) g_popened.insert(f);
    return f;
}

int process_pclose(FILE* stream) {
    auto it = g_popened.find(stream);
    if (it == g_popened.end()) fail("pclose of a stream no popen gave");
    // Taken off the list before it is closed, so the Input destructor does not close it a second
    // time.
    g_popened.erase(it);
    fclose(stream);
    return 0;
}
