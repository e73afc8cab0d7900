/*
 * Reads back what a test run leaves behind: the journal of `am` calls, the daemon's log and the
 * host's /proc. Waiting re-reads the whole journal until it is long enough, and the process
 * queries share one parser of /proc/PID/stat. Nothing is kept between calls, so each result is a
 * snapshot that a running process can outdate at once.
 */
#include "support/apps.h"
#include "platform/paths.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace varn_test {

std::vector<AmCall> read_am_journal(const PhoneRoot& root) {
    std::vector<AmCall> calls;
    std::istringstream in(root.read(varn_paths::rel::kAmJournal));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        AmCall call;
        // A line that does not begin with two numbers is skipped, so it does not count towards
        // wait_am_calls either.
        if (!(words >> call.ms >> call.uid)) continue;
        // Drops the gap after the uid but keeps the spaces inside: "1700 2000 broadcast -a X"
        // leaves "broadcast -a X".
        std::getline(words >> std::ws, call.args);
        calls.push_back(std::move(call));
    }
    return calls;
}

std::vector<AmCall> wait_am_calls(const PhoneRoot& root, size_t n, Millis timeout) {
    std::vector<AmCall> calls;
    // Each read lands in `calls`, so after a timeout the caller gets the last, shorter list and
    // must check its size.
    wait_until([&] { return (calls = read_am_journal(root)).size() >= n; }, timeout);
    return calls;
}

std::vector<std::string> am_args(const std::vector<AmCall>& calls) {
    std::vector<std::string> args;
    for (const AmCall& c : calls) args.push_back(c.args);
    return args;
}

std::vector<pid_t> intent_children(std::string_view daemon_log) {
    std::vector<pid_t> pids;
    constexpr std::string_view kLine = "child pid = ";
    for (size_t pos = daemon_log.find(kLine); pos != std::string_view::npos; pos = daemon_log.find(kLine, pos + 1)) {
        // The copy gives strtol the terminator a view lacks; it stops at the first non-digit, so
        // "412." gives 412.
        long pid = strtol(std::string(daemon_log.substr(pos + kLine.size(), 12)).c_str(), nullptr, 10);
        if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
    }
    return pids;
}

namespace {

// Fields of /proc/PID/stat after the name: state, then the parent's id.
bool read_stat(pid_t pid, char& state, pid_t& ppid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name may itself hold spaces or ')', so the last ')' ends it: "12 (a) b) S 1" gives 'S'
    // and 1.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(stat.substr(close + 1));
    return static_cast<bool>(rest >> state >> ppid);
}

}  // namespace

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> kids;
    DIR* dir = opendir("/proc");
    if (!dir) return kids;
    while (dirent* e = readdir(dir)) {
        // Names that are not numbers, such as "self", give 0 and are dropped below.
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        char state = 0;
        pid_t ppid = 0;
        if (pid > 0 && read_stat(pid, state, ppid) && ppid == parent) kids.push_back(pid);
    }
    closedir(dir);
    return kids;
}

std::vector<pid_t> processes_in(const std::string& dir) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* e = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0 || pid == getpid()) continue;
        char cwd[4096];
        // readlink adds no terminator, so the text is built from `n`.
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1);
        if (n > 0 && std::string(cwd, static_cast<size_t>(n)) == dir && process_state(pid) != 'Z') found.push_back(pid);
    }
    closedir(proc);
    return found;
}

char process_state(pid_t pid) {
    char state = 0;
    pid_t ppid = 0;
    return read_stat(pid, state, ppid) ? state : 0;
}

}  // namespace varn_test
