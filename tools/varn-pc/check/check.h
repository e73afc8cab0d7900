// varn-pc check: a catalogue of conformance checks run against a phone over
// its link alone, each with a bounded time, and the writers of its results
// (text lines, one JSON object, a JUnit XML file).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace varn_pc {
class Link;
}

namespace varn_pc::check {

struct Settings {
    std::string target;  // device path, or [HOST]:PORT with tcp
    bool tcp = false;
    bool allow_changes = false;     // run the checks that act on the phone
    int wait_s = 20;                // how long a BUSY or locked phone is waited out
    std::vector<std::string> only;  // groups or check ids; empty: all
    bool verbose = false;           // every exchange on standard error
    std::string sim_root;           // the simulated phone behind the link: its facts and states
    std::string facts;              // a handset's facts file
    bool interactive = false;       // ask the tester to put a handset in the states checked
};

enum class Status { Pass, Fail, Skip };

struct Info {
    const char* id;
    const char* group;
    const char* section;  // anchor in docs/PROTOCOL.md
    const char* rule;     // what the check holds the phone to
    bool changes;         // acts on the phone: runs only with --allow-changes
    int bound_s;          // the longest the check may take
};

struct Result {
    const Info* info = nullptr;
    Status status = Status::Skip;
    std::string detail;              // why it failed or was skipped, or a note on a pass
    std::string expected, received;  // escaped bytes, for a failure
    double seconds = 0;
};

struct Summary {
    int total = 0, passed = 0, failed = 0, skipped = 0;
};

// Every check, in the order they run.
std::vector<Info> catalogue();

// The checks that `only` selects (all when empty); an unknown word is named in `error`.
std::vector<Info> select(const std::vector<std::string>& only, std::string& error);

// Runs the selected checks over `link`, open; on_result sees each result as
// it is made. An interruption (interruption()) ends the check it came in,
// reported skipped, and the rest are skipped unrun; the phone is put back as it was.
// Returns true when the run may have left the link relaying.
bool run(const Settings& s, Link& link, const std::vector<Info>& checks,
         const std::function<void(const Result&)>& on_result);

Summary summarise(const std::vector<Result>& results);
const char* status_word(Status s);

// Writers: one text line per result and a summary line; one JSON object;
// a JUnit XML document.
std::string text_line(const Result& r);
std::string text_summary(const Summary& s);
// With an exit status other than 0 the object holds an "error" as well.
std::string json_document(const std::vector<Result>& results, const std::string& target, int exit_status = 0,
                          const std::string& code = "", const std::string& message = "");
// With an `error` (the run could not start, or was cut short) the document
// holds one more test case, of that error.
std::string junit_document(const std::vector<Result>& results, const std::string& target,
                           const std::string& error = "");
std::string list_text(const std::vector<Info>& checks);
std::string list_json(const std::vector<Info>& checks);

}  // namespace varn_pc::check
