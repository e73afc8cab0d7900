/*
 * Runs programs as child processes and reads back what they leave in files. run_shell() waits for
 * its command and loads the output before returning. start_sim() returns right after the fork, so
 * the log may still be empty then and the child is left for the caller to wait for.
 */
#include "support/programs.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/isolate.h"
#include "support/phone.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace varn_test {

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TempDir::TempDir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl);
    path_ = tmpl;
    chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

Outcome run_shell(const std::string& dir, const std::string& line, bool merge_err) {
    static std::atomic<int> runs{0};
    // `out` already contains `dir` and is opened after the cd, so `dir` must be an absolute path.
    std::string out = dir + "/run." + std::to_string(++runs), err = out + ".err";
    std::string full = "cd " + dir + " && " + line + " >" + out + (merge_err ? " 2>&1" : " 2>" + err);
    int st = system(full.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), merge_err ? "" : slurp(err)};
}

std::string shell_quote(const std::string& word) {
    std::string q = "'";
    // A quote inside the word closes the quoting, adds an escaped quote and opens it again: it's
    // becomes 'it'\''s'.
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

pid_t start_sim(const SimStart& s) {
    // Everything the child needs is made before the fork.
    std::string sim = bin_path("varn-sim"), daemon = daemon_path();
    std::string words = s.launcher.empty() ? daemon_launch_words() : s.launcher + " " + daemon_launch_words();
    std::vector<std::string> argv{"varn-sim", "--root", s.root};
    // A free port unless the options name one.
    if (std::find(s.options.begin(), s.options.end(), "--tcp") == s.options.end()) argv.insert(argv.end(), {"--tcp", "0"});
    argv.insert(argv.end(), s.options.begin(), s.options.end());
    for (const char* w : {"--daemon", daemon.c_str(), "--emulator", words.c_str()}) argv.emplace_back(w);
    std::vector<char*> cargs;
    // The pointers are taken once argv is complete, because growing it could move the strings.
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // A child that fails before or at exec leaves through _exit(127), so it never runs the
        // test process's exit handlers or flushes its copied stdio buffers.
        if (!freopen(s.log.c_str(), "w", stdout) || !freopen("/dev/null", "r", stdin)) _exit(127);
        if (s.merge_err && dup2(1, 2) < 0) _exit(127);
        for (const auto& [name, value] : s.env) setenv(name.c_str(), value.c_str(), 1);
        execv(sim.c_str(), cargs.data());
        _exit(127);
    }
    if (pid < 0) throw std::runtime_error("fork");
    return pid;
}

std::string root_serial(const std::string& root) {
    std::istringstream props(slurp(root + varn_paths::kPropertyStore));
    // The first match wins: "ro.serialno=AB12" gives "AB12", the prefix being 12 characters.
    for (std::string line; std::getline(props, line);)
        if (line.rfind("ro.serialno=", 0) == 0) return line.substr(12);
    return "";
}

}  // namespace varn_test
