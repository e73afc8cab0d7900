// The control commands a running phone answers, one line each ("OK ..." or
// "ERROR ..."), typed on its console or sent to "<root>/sim.ctl".
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "platform/properties.h"

#include "sim.h"
#include "platform/paths.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace varn_sim {

namespace {

// Answers the simulated phone's control commands and carries its daemon log to standard output.
// Sim::command takes one line, picks the branch for its first word and returns a one-line answer;
// most branches change a file under the phone root or a system property, so the phone's programs
// meet the new state when they next look. With the emulated board, status, drop, restore and shell
// are passed on to it instead. Log rotation goes through pump_log first, because both work on the
// daemon's log. The mark below picks out the SD card's lines and has to occur in each line of
// kSdMounts and in kSdDfLine.
constexpr char kSdMark[] = "extSdCard";

}  // namespace

// command() does not read this text, so a new or changed command has to be entered here, in
// kHelpLine and in command() itself.
const char kHelp[] =
    "Commands (typed on standard input, or sent one a line to ROOT/sim.ctl; each is answered by one\n"
    "line, OK ... or ERROR ...):\n"
    "  status                       the root, the PC device, the process ids, the link state\n"
    "  setprop NAME VALUE           set a system property (VALUE may hold spaces)\n"
    "  getprop NAME                 read a system property\n"
    "  battery PERCENT|missing      battery charge, 0 to 100, or no charge file at all\n"
    "  lock locked|unlocked|invalid|silent|none\n"
    "                               what the companion app answers for the lock status (locked, invalid and\n"
    "                               silent give the phone a screen lock; none removes it)\n"
    "  limit on|off|invalid|silent  what the companion app answers for the IT policy limit (silent: nothing,\n"
    "                               and its earlier answer goes too)\n"
    "  wireless up|down             the wireless companion link (its marker file, which ATZ looks at)\n"
    "  sdcard mounted|unmounted     the external SD card (proc/mounts and df)\n"
    "  drop | restore               pull and plug the link between the PC and the daemon\n"
    "  shell COMMAND                the emulated board only (--system): run COMMAND in its shell, as root;\n"
    "                               the answer is OK exit=N output=TEXT, TEXT on one line (\\\\, \\n, \\r,\n"
    "                               \\t and \\xHH for other control bytes)\n"
    "  log on|off                   show the daemon's log live\n"
    "  help                         the commands, on one line\n"
    "  stop                         shut the phone down\n";
// The help command's answer: the same commands on one line.
const char kHelpLine[] =
    "OK commands: status | setprop NAME VALUE | getprop NAME | battery PERCENT|missing | "
    "lock locked|unlocked|invalid|silent|none | limit on|off|invalid|silent | wireless up|down | sdcard mounted|unmounted | drop | restore | shell COMMAND | log on|off | help | stop";

// Builds one line from the root, the device, the port when there is one, the process ids and the
// link state. With the board it first asks the board, which can take up to board_command's ten
// seconds.
std::string Sim::status() {
    std::string s = "OK root=" + opt_.root + " device=" + pty_;
    if (tcp_ >= 0) s += " tcp=127.0.0.1:" + std::to_string(tcp_);
    std::string board;
    if (opt_.system) {
        // The process ids are the board's own.
        board = board_command("status");
        std::string pids;
        // An ERROR answer, such as that of a board which is not running, is read as no words at
        // all, so the ids below fall back to -1 and the status line still begins with OK.
        std::istringstream words(board.rfind("OK ", 0) == 0 ? board.substr(3) : "");
        for (std::string w; words >> w;)
            if (w.rfind("varnd=", 0) == 0 || w.rfind("lqrduxel=", 0) == 0 || w.rfind("peer=", 0) == 0) pids += " " + w;
        s += pids.empty() ? " varnd=-1 lqrduxel=-1 peer=-1" : pids;
    } else {
        s += " varnd=" + std::to_string(daemon_.pid) + " lqrduxel=" + std::to_string(obex_.pid) +
             " peer=" + std::to_string(peer_.pid);
    }
    std::string link;
    // The board's answer from above is handed on so that the link state needs no second exchange
    // with it; for the plain phone the string is empty.
    daemon_connected(&link, board);
    s += " " + link;
    if (opt_.system) s += " board=emulated-arm qemu=" + std::to_string(board_.pid);
    return s;
}

// The device report asks the companion app only when the phone has a screen
// lock (a key file holding a byte), so a locked phone, or one whose app
// answers oddly, gets one; "unlocked" leaves the key files as they are (a
// phone without a lock is unlocked too) and "none" removes them. Pairing
// asks the app in every case.
std::string Sim::lock_command(const std::string& state) {
    // The empty text for "silent" stands for no answer. "unlocked" and "none" give the same answer
    // and differ only in what happens to the key files.
    static const std::map<std::string, std::string> answers{
        {"locked", "True"}, {"unlocked", "False"}, {"invalid", "Invalid"}, {"silent", ""}, {"none", "False"}};
    auto it = answers.find(state);
    if (it == answers.end()) return "ERROR usage: lock locked|unlocked|invalid|silent|none";
    std::string gesture = opt_.root + varn_paths::kGestureKeyFile, password = opt_.root + varn_paths::kPasswordKeyFile;
    // A silent app leaves no answer: the one it wrote before goes too.
    std::string answer = opt_.root + varn_paths::kLockStatusFile;
    // ENOENT counts as success, so asking for "silent" twice works.
    if (state == "silent" && unlink(answer.c_str()) != 0 && errno != ENOENT) return "ERROR cannot remove " + answer;
    if (state == "none") {
        for (const std::string& key : {gesture, password})
            if (unlink(key.c_str()) != 0 && errno != ENOENT) return "ERROR cannot remove " + key;
    } else if (state != "unlocked") {
        struct stat g {}, p {};
        // One key file with a byte in it is enough, and an existing lock is kept as it is. An
        // empty key file counts as no lock, and the gesture file is then written.
        bool have_lock = (stat(gesture.c_str(), &g) == 0 && g.st_size > 0) || (stat(password.c_str(), &p) == 0 && p.st_size > 0);
        fs::create_directories(opt_.root + "/data/system");
        // The pattern's digest, as the phone keeps it (20 bytes).
        if (!have_lock && !write_file_atomic(gesture, std::string(20, '\x5a'), 0600)) return "ERROR cannot write " + gesture;
    }
    // The property is set last: when a key file cannot be written or removed, the app's answer
    // stays what it was.
    return property_set("sim.app.lock", it->second.c_str()) == 0 ? "OK lock=" + state : "ERROR cannot set sim.app.lock";
}

// The external SD card: its lines in proc/mounts (the report's CON element)
// and in the df table (the storage report).
std::string Sim::sdcard_command(const std::string& state) {
    if (state != "mounted" && state != "unmounted") return "ERROR usage: sdcard mounted|unmounted";
    bool mount = state == "mounted";
    // Splits a file into the card's lines and the others, remembers the card's lines in `removed`,
    // and writes the file back with or without them.
    auto rewrite = [&](const std::string& path, std::string& removed, const std::string& put_back) {
        std::istringstream old(read_file(path));
        std::string kept, gone;
        for (std::string l; std::getline(old, l);) (l.find(kSdMark) == std::string::npos ? kept : gone) += l + "\n";
        // A second "unmounted" finds no card lines; overwriting the remembered text then would
        // leave the next mount nothing to put back.
        if (!gone.empty()) removed = gone;
        // Mounting a card that is already mounted puts the lines just taken out back at the end,
        // so they are never doubled. Only when none were found is the remembered text used.
        if (mount) kept += gone.empty() ? put_back : gone;
        return write_file_atomic(path, kept);
    };
    std::string mounts = opt_.root + varn_paths::kMountsFile, df = opt_.root + "/df.table";
    std::string mounts_back = sd_mounts_, df_back = sd_df_line_;
    if (!rewrite(mounts, sd_mounts_, mounts_back)) return "ERROR cannot write " + mounts;
    // A root without a df table is accepted, and only the mounts change.
    if (fs::exists(df) && !rewrite(df, sd_df_line_, df_back)) return "ERROR cannot write " + df;
    return "OK sdcard=" + state;
}

// The first word chooses the branch, and each branch reads its own arguments from the same stream.
// Trailing blanks and a carriage return are cut off beforehand, so a setprop value cannot end in a
// space.
std::string Sim::command(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    std::istringstream in(line);
    std::string verb, a;
    in >> verb;
    // A blank line gets an empty answer, neither OK nor ERROR.
    if (verb.empty()) return "";
    if (verb == "help") return kHelpLine;
    if (verb == "status") return status();
    if (verb == "drop" || verb == "restore") return opt_.system ? board_command(verb) : peer_command(verb);
    if (verb == "shell") {
        if (!opt_.system) return "ERROR shell: only the emulated board (varn-sim --system) has a shell";
        std::string rest;
        // The rest of the line is taken whole, inner spaces included; only the blanks before it
        // are skipped.
        std::getline(in >> std::ws, rest);
        if (rest.empty()) return "ERROR usage: shell COMMAND";
        return board_command("shell " + rest);
    }
    if (verb == "stop") {
        // Only the flag is set here, so the caller still gets its answer; the processes are not
        // stopped in this branch.
        stopping_ = true;
        return "OK stopping";
    }
    if (verb == "setprop") {
        std::string name, value;
        in >> name;
        // "setprop a b  c" sets a to "b  c"; "setprop a" leaves the value empty and sets that.
        std::getline(in >> std::ws, value);
        if (name.empty()) return "ERROR usage: setprop NAME VALUE";
        return property_set(name.c_str(), value.c_str()) == 0 ? "OK " + name + "=" + value
                                                                 : "ERROR cannot set " + name;
    }
    if (verb == "getprop") {
        in >> a;
        char value[PROPERTY_VALUE_MAX];
        property_get(a.c_str(), value, "");
        return "OK " + std::string(value);
    }
    if (verb == "battery") {
        in >> a;
        std::string file = opt_.root + varn_paths::kBatteryCapacityFile;
        if (a == "missing")
            return unlink(file.c_str()) == 0 || errno == ENOENT ? "OK battery=missing" : "ERROR cannot remove " + file;
        char* end = nullptr;
        long pct = strtol(a.c_str(), &end, 10);
        // The whole word must be a number: "87" passes, "87%" stops at the percent sign and is
        // refused, and a number too large for long is clamped by strtol and fails the range.
        if (a.empty() || *end || pct < 0 || pct > 100) return "ERROR usage: battery PERCENT|missing (0 to 100)";
        fs::create_directories(fs::path(file).parent_path());
        // The parsed number is written, not the word typed: "007" is stored and answered as 7.
        return write_file_atomic(file, std::to_string(pct) + "\n") ? "OK battery=" + std::to_string(pct)
                                                                   : "ERROR cannot write " + file;
    }
    if (verb == "limit") {
        in >> a;
        static const std::map<std::string, std::string> answers{
            {"on", "True"}, {"off", "False"}, {"invalid", "Invalid"}, {"silent", ""}};
        auto it = answers.find(a);
        if (it == answers.end()) return "ERROR usage: limit on|off|invalid|silent";
        std::string answer = opt_.root + varn_paths::kLimitStatusFile;
        // As for the lock, a silent app must not leave its earlier answer behind.
        if (a == "silent" && unlink(answer.c_str()) != 0 && errno != ENOENT) return "ERROR cannot remove " + answer;
        return property_set("sim.app.limit", it->second.c_str()) == 0 ? "OK limit=" + a : "ERROR cannot set sim.app.limit";
    }
    if (verb == "wireless") {
        in >> a;
        if (a != "up" && a != "down") return "ERROR usage: wireless up|down";
        std::string dir = opt_.root + varn_paths::kWifiFolder, marker = dir + "/varnwifi.dat";
        if (a == "down") return unlink(marker.c_str()) == 0 || errno == ENOENT ? "OK wireless=down" : "ERROR cannot remove " + marker;
        std::error_code ec;
        // An error here is not reported by itself; without the folder the marker cannot be
        // written, and that gives the ERROR answer.
        fs::create_directories(dir, ec);
        // The marker is empty: its presence is what means "up".
        return write_file_atomic(marker, "") ? "OK wireless=up" : "ERROR cannot write " + marker;
    }
    if (verb == "lock" || verb == "sdcard") {
        in >> a;
        return verb == "lock" ? lock_command(a) : sdcard_command(a);
    }
    if (verb == "log") {
        in >> a;
        if (a != "on" && a != "off") return "ERROR usage: log on|off";
        opt_.show_log = a == "on";
        return "OK log=" + a;
    }
    return "ERROR unknown command '" + verb + "' (try help)";
}

// Reads what the daemon's log gained since the last call. The descriptor stays open between calls,
// and its offset marks how far the log has been read.
void Sim::pump_log() {
    // Opened on first need; while the log does not exist yet, each call tries again.
    if (!log_fd_) log_fd_.reset(open((opt_.root + "/varnd.log").c_str(), O_RDONLY | O_CLOEXEC));
    if (!log_fd_) return;
    // Emptied by a rotation since the last read: from its start again.
    struct stat st {};
    // After reading 5000 bytes the offset is 5000; a size of 200 then means the file was emptied,
    // and without the seek read() would return nothing until it had grown past 5000 again.
    if (fstat(log_fd_.get(), &st) == 0 && st.st_size < lseek(log_fd_.get(), 0, SEEK_CUR)) lseek(log_fd_.get(), 0, SEEK_SET);
    char buf[8192];
    ssize_t n;
    // The log is read to its end even when it is not shown, so "log on" starts with new lines
    // rather than the whole past.
    while ((n = read(log_fd_.get(), buf, sizeof buf)) > 0)
        if (opt_.show_log) fwrite(buf, 1, static_cast<size_t>(n), stdout);
    fflush(stdout);
}

void Sim::rotate_logs() {
    pump_log();  // what is shown live comes before the rotation
    // rotate_log empties a log in place, so the descriptor pump_log holds still refers to the same
    // file afterwards.
    for (const char* name : kLogs) rotate_log(opt_.root + "/" + name, opt_.log_limit);
}

}  // namespace varn_sim
