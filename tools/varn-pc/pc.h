// varn-pc: shared pieces of the sub-commands.
#pragma once

#include <time.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "link.h"
#include "phone_lock.h"

namespace CLI {
class App;
}

namespace varn_pc {

using Json = nlohmann::ordered_json;

// Exit codes, one per way a command can end.
enum Exit : int {
    kExitOk = 0,
    kExitOther = 1,     // a reply that makes no sense, a local file that cannot be written, an OBEX failure
    kExitUsage = 2,
    kExitNoDevice = 3,  // the device cannot be opened, or the link went away
    kExitTimeout = 4,   // no complete reply in time
    kExitNA = 5,        // the phone did not know the request ("NA")
    kExitError = 6,     // the phone answered ERROR
    kExitFail = 7,      // the phone refused: FAIL, +CME ERROR, not paired, never unlocked
};

// The name of an exit code in the JSON error object.
const char* exit_name(int code);

struct Options {
    std::string device;   // a serial device, or [HOST]:PORT with tcp
    bool tcp = false;
    std::string sim;      // a simulated phone's root (its pseudo-terminal is the device)
    std::string serial;   // the phone chosen by its serial number (-s, VARN_SERIAL)
    bool json = false;
    bool verbose = false;
    double timeout_s = 0;  // 0: each command's own default
    bool check_link = true;  // close a sync left open before the first request
    bool no_wait = false;    // a phone another program holds is refused at once
};

// An ordered list of fields for the table or the JSON object of a result.
using Fields = std::vector<std::pair<std::string, std::string>>;

class Session {
public:
    explicit Session(const Options& o) : opt(o) {}
    // Opens the link and makes sure it serves AT requests (a sync left open
    // by an earlier client is closed); prints the reason and returns an exit code when it cannot.
    int open();
    // Starts the command's clock: --timeout or `default_s` bounds all it does.
    void start_clock(double default_s);
    // Time left of the command's bound.
    Millis left() const;
    bool expired() const { return left().count() <= 0; }
    // One request, waiting at most `wait_s` (and never past the command's
    // bound); with --timeout the request may take all the time left, unless `cap`.
    Reply ask(const std::string& request, const PayloadEnd& end = text_payload, double wait_s = 15, bool cap = false);
    // Which bound ended a wait of `wait` without an answer, in words: the
    // command's own (--timeout, or the command's default) when it has run
    // out, else the wait given to the one request.
    std::string which_bound(Millis wait) const;
    // Maps a reply status to the exit code and prints the reason.
    int failure(const Reply& r, const std::string& what);
    // Prints "varn-pc: message" on standard error and keeps it for the JSON
    // error object; returns `code`.
    int fail(int code, const std::string& message);
    void progress(const std::string& text);  // a visible wait, on standard error
    void verbose(const std::string& text);   // with -v only, on standard error
    // The result object of a command (--json), or nothing.
    void emit(const Json& j);

    // What this program leaves the link doing, for the next one should it
    // end unexpectedly: a request under way, an OBEX session, nothing.
    void note_request(const std::string& request) { lock.record(LinkRecord::Request, request); }
    void note_relay() { lock.record(LinkRecord::Relay); }
    void note_idle() { lock.record(LinkRecord::Idle); }

    Options opt;
    PhoneLock lock;  // before the link: the link is closed first
    Link link;
    bool emitted = false;          // a result object was printed
    std::string last_error;        // the last message of fail()
    std::chrono::steady_clock::time_point deadline{};
    double clock_s = 15;  // the command's own bound
    Millis last_wait{0};  // what the last request of ask() was given
    bool recovered_at_open = false;  // open() closed an OBEX session left open
    Json partial;         // what a command did before it failed, shown with the error (--json)
};

// A progress line on standard error while a body moves, on a terminal only
// (not with --json): percent, MiB so far and in all, the rate and the time
// left, redrawn a few times a second. Whatever else is printed meanwhile
// (an interruption, an error) starts on a line of its own.
class ProgressBar {
public:
    ProgressBar(const Session& s, std::string label);
    ~ProgressBar() { finish(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;
    void show(uint64_t done, uint64_t total);  // total 0: not known
    void finish();
    // Ends the line of the bar on the screen, if one is there.
    static void end_line();
    // The line for `done` of `total` bytes at `rate` bytes a second (0: not known yet).
    static std::string line(const std::string& label, uint64_t done, uint64_t total, double rate);

private:
    bool tty_;
    bool shown_ = false;
    std::string label_;
    std::chrono::steady_clock::time_point start_, drawn_{};
    std::vector<std::pair<std::chrono::steady_clock::time_point, uint64_t>> samples_;  // for the rate
};

// "-", a file whose folder exists and may be written (or one a symbolic link
// names), or a FIFO or device that may be written: empty, else why not.
std::string check_output_path(const std::string& path);

// An output written piece by piece as the bytes come: a regular file through
// a temporary file of its own renamed over it by commit() (the file replaced
// keeps its mode), a FIFO or device straight, standard output for "-".
// The first write that cannot be made fails; a file not committed is removed.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    std::string open(const std::string& path);  // empty, else why not
    bool write(const char* data, size_t n);     // false: why() says why
    // `modified`: the file's modification time (a regular file; 0 keeps now).
    std::string commit(time_t modified = 0);
    void abandon();
    const std::string& why() const { return why_; }
    uint64_t written() const { return written_; }

private:
    std::string fail(int err);
    UniqueFd fd_;
    std::string name_, target_, tmp_, why_;
    uint64_t written_ = 0;
};

// A name from the phone that may become a local file name: one path
// element, no control bytes ("" when it may, else why not).
std::string unsafe_local_name(const std::string& name);

// Writes `data` to `path` whole through an OutputFile. Empty on success, else why not.
std::string write_output(const std::string& path, const std::string& data);

// What main runs once the command line is parsed.
struct Action {
    std::function<int(Session&)> run;
    bool needs_link = true;   // open the device before running
    double default_timeout_s = 15;
};

// The sub-commands register themselves here, one function per source file:
//   void register_foo(Commands& c) {
//       CLI::App* sub = c.add("foo", "what foo does", {run_foo, true, 15});
//       sub->add_option(...);
//   }
class Commands {
public:
    Commands(CLI::App& app, Options& opt) : app_(app), opt_(opt) {}
    // A sub-command whose `action` runs when it is chosen. Options of the
    // whole program are taken after the sub-command's name too.
    CLI::App* add(const std::string& name, const std::string& description, Action action);
    Options& options() { return opt_; }
    CLI::App& app() { return app_; }
    // The action of the sub-command that was chosen (after parsing).
    const Action* chosen() const;

private:
    CLI::App& app_;
    Options& opt_;
    std::vector<std::pair<CLI::App*, Action>> actions_;
};

void register_query_commands(Commands& c);    // raw info battery storage service profiles pull
void register_pairing_commands(Commands& c);  // pair auth
void register_sync_command(Commands& c);      // sync
void register_link_commands(Commands& c);     // reset
void register_devices_command(Commands& c);   // devices (devices.cpp)
void register_check_command(Commands& c);     // check (check/command.cpp)

// A titled table of fields, for people.
void print_fields(const std::string& title, const Fields& f);
Fields parse_report(std::string_view report);  // NAME(value); elements

int cmd_raw(Session& s, const std::string& text);
int cmd_info(Session& s);
int cmd_battery(Session& s);
int cmd_storage(Session& s);
int cmd_service(Session& s, const std::string& which);
int cmd_profiles(Session& s);
int cmd_pull(Session& s, const std::string& name, const std::string& out_path);
int cmd_pair(Session& s);
int cmd_auth(Session& s);
// Where this PC keeps the key of the phone with serial number `serial` (pairing.cpp).
std::string key_path_for(const std::string& serial);

// AT+DEVCONINFO with BUSY answers retried; fills `fields`. Returns an exit code.
int device_report(Session& s, Fields& fields);

}  // namespace varn_pc
