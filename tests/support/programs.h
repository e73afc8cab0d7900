// What the tests of the programs share: a file read whole, a folder of the
// test's own, a command line run with its exit status and output kept, and
// varn-sim started in the background with this build's daemon.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace varn_test {

std::string slurp(const std::string& path);

// A finished command: its exit status (-1 when it did not exit) and output.
struct Outcome {
    int rc = -1;
    std::string out, err;
};

// A folder of its own under /tmp ("/tmp/<prefix>.XXXXXX"), searchable by
// everyone (the phone's system user included), removed with all it holds.
class TempDir {
public:
    explicit TempDir(const char* prefix = "vt");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A shell command line run in `dir`, its output kept in numbered files there
// (`merge_err`: standard error into standard output, as a terminal shows it).
// Safe to call from several threads.
Outcome run_shell(const std::string& dir, const std::string& line, bool merge_err = false);

// `word` quoted for the shell.
std::string shell_quote(const std::string& word);

struct SimStart {
    std::string root, log;                 // the phone's root; varn-sim's standard output
    std::vector<std::string> options;      // more of varn-sim's options
    std::string launcher;                  // words put in front of the emulator's
    bool merge_err = false;                // standard error into the log too
    std::vector<std::pair<std::string, std::string>> env;  // set for varn-sim
};

// varn-sim forked with this build's daemon, its PC end on a free TCP port
// (or the one the options give with --tcp);
// the caller waits for it to be ready and ends it.
pid_t start_sim(const SimStart& s);

// The serial number of the phone laid out in `root` (each new root has its own).
std::string root_serial(const std::string& root);

}  // namespace varn_test
