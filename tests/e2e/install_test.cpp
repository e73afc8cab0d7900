// `cmake --install` into a temporary prefix: the programs, the manual pages
// and the bash completions land where they belong, and the installed
// varn-sim finds the daemon and the phone's programs it copies into a root.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/phone.h"
#include "support/programs.h"
#include "varn_version.h"

using namespace varn_test;
namespace fs = std::filesystem;

namespace {

// Empty items are dropped, so an empty list gives no entries and a doubled or trailing comma adds
// none: "a,,b," yields "a" and "b".
std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

// A command line's status and its output and errors together.
Outcome shell(const std::string& line, const std::string& dir) { return run_shell(dir, "(" + line + ") </dev/null", true); }

class Install : public testing::Test {
protected:
    void SetUp() override {
        prefix_ = dir_ + "/usr";
    }
    TempDir tmp_{"vi"};
    // A reference into tmp_, so tmp_ has to stay declared above it: members are initialised in
    // declaration order.
    const std::string& dir_ = tmp_.path();
    std::string prefix_;
};

TEST_F(Install, ProgramsManualPagesAndCompletionsInTheirPlacesAndThePhoneRuns) {
#ifdef VARN_CROSS_BUILD
    // GTEST_SKIP returns from the test body, so nothing below it runs in a cross build.
    GTEST_SKIP() << "a cross build's programs do not run here";
#endif
    Outcome r = shell(std::string(VARN_CMAKE_COMMAND) + " --install " + VARN_BUILD_DIR + " --prefix " + prefix_, dir_);
    ASSERT_EQ(r.rc, 0) << r.out;
    for (const char* program : {"sbin/varnd", "bin/varn-sim", "bin/varn-pc", "bin/varn-obex", "bin/varn-mkphone",
                                "libexec/varn/varn-sim-peer", "libexec/varn/lqrduxel", "libexec/varn/am",
                                "libexec/varn/df", "libexec/varn/getprop", "libexec/varn/setprop"})
        EXPECT_EQ(access((prefix_ + "/" + program).c_str(), X_OK), 0) << program;
    // The documents the help names.
    for (const char* doc : {"JSON.md", "PROTOCOL.md"})
        EXPECT_TRUE(fs::exists(prefix_ + "/share/doc/varn/" + doc)) << doc;
    // The expected text holds a line break because the help is wrapped at that point; rewrapping
    // the help means changing this string too.
    EXPECT_NE(shell(prefix_ + "/bin/varn-pc --help", dir_).out.find("JSON.md in the installed\ndocumentation (share/doc/varn)"),
              std::string::npos);
    // The phone's own df and getprop must not shadow the host's.
    EXPECT_FALSE(fs::exists(prefix_ + "/bin/df"));
    EXPECT_FALSE(fs::exists(prefix_ + "/bin/getprop"));

    // Each entry is a path below share/man. For "man1/varn-sim.1" the stem gives the name
    // varn-sim, the upper-cased form is VARN-SIM, and the extension without its dot gives section
    // 1, so the header looked for is .TH VARN-SIM "1".
    std::vector<std::string> pages = split(VARN_MAN_PAGES);
    EXPECT_GE(pages.size(), 2u) << "varnd(8) and varn-sim(1) at least";
    for (const std::string& page : pages) {
        std::string text = slurp(prefix_ + "/share/man/" + page);
        std::string name = fs::path(page).stem().string();
        std::string upper = name;
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF, which a plain char can hold.
        for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        // Compares positions rather than mere presence: in a page with a .TH line, the first such
        // line must be the one with the expected name and section.
        EXPECT_EQ(text.find(".TH " + upper + " \"" + fs::path(page).extension().string().substr(1) + "\""),
                  text.find(".TH ")) << page;
        EXPECT_NE(text.find(name + " " VARN_VERSION), std::string::npos) << page;
        EXPECT_NE(text.find("\\-\\-help"), std::string::npos) << page;
    }
    EXPECT_NE(slurp(prefix_ + "/share/man/man1/varn-sim.1").find("\\-\\-root"), std::string::npos);

    for (const std::string& program : split(VARN_COMPLETIONS)) {
        std::string script = prefix_ + "/share/bash-completion/completions/" + program;
        ASSERT_TRUE(fs::exists(script)) << script;
        // With -n bash only parses the script, so a syntax error shows up without any of it being
        // run.
        r = shell("bash -n " + script, dir_);
        EXPECT_EQ(r.rc, 0) << r.out;
    }

    // The installed phone: varn-sim finds varnd in ../sbin and the phone's
    // programs in ../libexec/varn.
    std::string root = dir_ + "/phone", out = dir_ + "/sim.out", sim = prefix_ + "/bin/varn-sim";
    // The simulator runs as a direct child, not through shell(), because it has to keep running
    // while the ctl commands below talk to it, and its own exit status is checked at the end.
    pid_t pid = fork();
    if (pid == 0) {
        // Standard output goes to the file first, then dup2 points standard error at the same
        // place; the other way round, errors would still go to the test's own output. The child
        // leaves through _exit so that it does not run the test process's exit handlers or flush
        // its copied buffers.
        if (!freopen(out.c_str(), "w", stdout) || !freopen("/dev/null", "r", stdin) || dup2(1, 2) < 0) _exit(127);
        execl(sim.c_str(), "varn-sim", "--root", root.c_str(), nullptr);
        _exit(127);
    }
    // The result is only kept here and asserted after the child has been stopped and reaped. An
    // ASSERT at this point would return from the test and leave the simulator running in a
    // directory that is being removed.
    bool ready = wait_until([&] { return slurp(out).find("varn-sim: ready\n") != std::string::npos; }, 15000ms);
    Outcome status = shell(sim + " ctl " + root + " status", dir_);
    shell(sim + " ctl " + root + " stop", dir_);
    int st = -1;
    // Polls with WNOHANG so that a simulator that ignores the stop command cannot hang the test.
    // After ten seconds it is killed and reaped with a blocking wait; the status then reports a
    // signal, so the WIFEXITED check at the end fails.
    if (!wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 10000ms)) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    ASSERT_TRUE(ready) << slurp(out);
    EXPECT_NE(status.out.find("daemon=connected"), std::string::npos) << status.out;
    EXPECT_EQ(status.out.find("lqrduxel=-1"), std::string::npos) << status.out;
    EXPECT_EQ(slurp(out).find("not built"), std::string::npos) << slurp(out);
    for (const char* tool : {"am", "df", "getprop", "setprop"})
        EXPECT_EQ(access((root + "/system/bin/" + tool).c_str(), X_OK), 0) << tool;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// varn-sim's completion, with the two helpers of the bash-completion package
// stood in for, and in a plain bash without them.
TEST(Completion, VarnSimOffersOptionsCommandsAndTheirWords) {
    struct Case {
        const char* line;      // the words typed, the last one being completed
        const char* expected;  // the offers, in order
    };
    const Case cases[] = {
        {"varn-sim --ro", "--root"},
        {"varn-sim c", "ctl"},
        {"varn-sim ctl /r s", "status setprop sdcard shell stop"},
        {"varn-sim ctl /r lock ", "locked unlocked invalid silent none"},
        {"varn-sim --quiet ctl /r sdcard u", "unmounted"},
        {"varn-sim ctl /r log o", "on off"},
        {"varn-sim --root no-such-fold", ""},
    };
    const std::string helpers =
        "_init_completion() { words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD;"
        " cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; }\n"
        "_filedir() { :; }\n";
    std::string script = std::string(VARN_SOURCE_DIR) + "/tools/varn-sim/varn-sim.bash-completion";
    TempDir tmp("vc");
    const std::string& dir = tmp.path();
    for (bool package : {true, false}) {
        for (const Case& c : cases) {
            std::string line = c.line;
            std::string words = "(" + line + (line.back() == ' ' ? "''" : "") + ")";
            std::ofstream(dir + "/t.sh") << (package ? helpers : "") << "source " << script << "\n"
                                         << "COMP_WORDS=" << words << "\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                                         << "_varn_sim\necho \"${COMPREPLY[*]}\"\n";
            Outcome r = shell("bash --norc --noprofile " + dir + "/t.sh", dir);
            EXPECT_EQ(r.out, std::string(c.expected) + "\n") << c.line << (package ? "" : " (no completion package)");
        }
    }
}

// The option names in a program's --help ("  -s,--serial SERIAL  ..." lines)
// and its sub-commands (the words under "Subcommands:").
struct Help {
    std::set<std::string> options, commands;
};

Help help_of(const std::string& command) {
    Help h;
    TempDir tmp("vh");
    Outcome r = run_shell(tmp.path(), command + " --help");
    std::istringstream lines(r.out);
    bool in_commands = false;
    // An option name counts only at the start of the text or after a comma, and group 1 leaves the
    // comma out: "-s,--serial" gives "-s" and "--serial".
    const std::regex name(R"((?:^|,)(--?[A-Za-z][A-Za-z-]*))");
    for (std::string line; std::getline(lines, line);) {
        // The section runs from its heading to the first empty or unindented line. Within it, a
        // line indented by exactly two spaces starts with a command name; a deeper indent has a
        // space in column 2 and is passed over as continued description.
        if (line.rfind("Subcommands:", 0) == 0) in_commands = true;
        else if (line.empty() || line[0] != ' ') in_commands = false;
        else if (in_commands && line.size() > 2 && line[2] != ' ') h.commands.insert(line.substr(2, line.find(' ', 2) - 2));
        if (line.rfind("  -", 0) != 0) continue;
        // Cuts at the first space after the names, so "  -s,--serial SERIAL" leaves "-s,--serial"
        // and the value's name is never searched. When no space follows, the count is huge and
        // substr stops at the end of the line.
        std::string names = line.substr(2, line.find(' ', 2) - 2);
        for (std::sregex_iterator m(names.begin(), names.end(), name), end; m != end; ++m) h.options.insert((*m)[1]);
    }
    return h;
}

// In roff a '-' is written "\-".
std::string roff(const std::string& option) { return std::regex_replace(option, std::regex("-"), "\\-"); }

const char* const kUserPrograms[][2] = {
    {"varn-pc", "varn-pc.1"}, {"varn-sim", "varn-sim.1"}, {"varn-obex", "varn-obex.1"},
    {"varn-mkphone", "varn-mkphone.1"}, {"varnd", "varnd.8"},
};

// Every option of every program and sub-command is in its manual page, and so is every sub-command.
TEST(ManualPages, NameEveryOptionOfEveryCommand) {
    for (const auto& [program, page] : kUserPrograms) {
        std::string path = std::string(VARN_BUILD_DIR) + "/man/" + page;
        if (!fs::exists(bin_path(program))) continue;  // not built here
        std::string text = slurp(path);
        ASSERT_FALSE(text.empty()) << path;
        EXPECT_NE(text.find(".SH EXAMPLES"), std::string::npos) << page;
        Help top = help_of(bin_path(program));
        for (const std::string& o : top.options) EXPECT_NE(text.find(roff(o)), std::string::npos) << page << ": " << o;
        for (const std::string& c : top.commands) {
            EXPECT_NE(text.find("\\fB" + c + "\\fR"), std::string::npos) << page << ": command " << c;
            // Sub-command options are read from the sub-command's own --help, since the top-level
            // help is parsed only for its own options and the command names.
            for (const std::string& o : help_of(bin_path(program) + " " + c).options)
                EXPECT_NE(text.find(roff(o)), std::string::npos) << page << ": " << c << " " << o;
        }
    }
}

// So is every control command of the simulated phone (its --help lists them).
TEST(ManualPages, NameEveryControlCommandOfTheSimulatedPhone) {
    std::string page = slurp(std::string(VARN_BUILD_DIR) + "/man/varn-sim.1");
    TempDir tmp("vh");
    std::istringstream lines(run_shell(tmp.path(), bin_path("varn-sim") + " --help").out);
    int seen = 0;
    bool in_commands = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Commands (", 0) == 0) in_commands = true;
        else if (line.empty()) in_commands = false;
        // Keeps only lines indented by exactly two spaces that go on with a lower-case letter. The
        // length test comes before line[2] is read, so short lines are safe to index.
        if (!in_commands || line.size() < 3 || line.rfind("  ", 0) != 0 || !islower(static_cast<unsigned char>(line[2])))
            continue;
        // Takes the left column only: the first run of two spaces after the indent separates the
        // command from its description.
        std::istringstream words(line.substr(2, line.find("  ", 2) - 2));
        for (std::string w; words >> w;) {
            if (w == "|" || !islower(static_cast<unsigned char>(w[0]))) continue;  // the command's words come after it
            EXPECT_NE(page.find("\\fB" + w + "\\fR"), std::string::npos) << "varn-sim.1: control command " << w;
            ++seen;
            // Usually the first word is the command and the rest are its arguments, so the loop
            // stops there. For "drop | restore" it goes on after "drop", skips the bar, checks
            // "restore" and then stops.
            if (w != "drop") break;  // "drop | restore": two commands on one line
        }
    }
    // Guards the parsing above: if the layout of the help changed and no line matched, the loop
    // would otherwise pass without checking a single command.
    EXPECT_GE(seen, 10);
}

// What a completion offers for the words typed (the last one being completed),
// with the bash-completion package's helpers absent.
std::set<std::string> offers(const std::string& program, const std::string& words) {
    // Maps a program to its directory under tools, which is not always its own name. The lookup
    // uses at(), so a program without an entry throws; the caller leaves varnd out for that
    // reason.
    static const std::map<std::string, std::string> dirs{
        {"varn-pc", "varn-pc"}, {"varn-sim", "varn-sim"}, {"varn-obex", "obexclient"}, {"varn-mkphone", "mkphone"}};
    std::string fn = "_" + std::regex_replace(program, std::regex("-"), "_");
    std::string script = std::string(VARN_SOURCE_DIR) + "/tools/" + dirs.at(program) + "/" + program + ".bash-completion";
    // The whole script sits in single quotes, so the words passed in must not contain one. The
    // program's own directory comes first in PATH, so if the completion runs the program by name
    // it gets the built one, not an installed copy.
    std::string line = "bash --norc --noprofile -c 'source " + script + "; PATH=" + fs::path(bin_path(program)).parent_path().string() +
                       ":$PATH; COMP_WORDS=(" + program + " " + words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); " + fn +
                       "; printf \"%s\\n\" \"${COMPREPLY[@]}\"'";
    std::set<std::string> out;
    TempDir tmp("vo");
    std::istringstream in(run_shell(tmp.path(), line).out);
    // One offer per line. With no offers printf still prints one empty line, so the set then holds
    // an empty string rather than being empty.
    for (std::string w; std::getline(in, w);) out.insert(w);
    return out;
}

TEST(Completion, OffersEveryOptionOfEveryCommand) {
    for (const auto& entry : kUserPrograms) {
        std::string program = entry[0];
        if (program == "varnd" || !fs::exists(bin_path(program))) continue;  // the daemon is started by the system
        Help top = help_of(bin_path(program));
        // A lone dash asks for the options at top level; below, the dash follows the command name,
        // so the same check covers each sub-command's own options. Only missing options fail:
        // extra offers are accepted.
        std::set<std::string> got = offers(program, "-");
        for (const std::string& o : top.options) EXPECT_TRUE(got.count(o)) << program << ": " << o;
        for (const std::string& c : top.commands) {
            got = offers(program, c + " -");
            for (const std::string& o : help_of(bin_path(program) + " " + c).options)
                EXPECT_TRUE(got.count(o)) << program << " " << c << ": " << o;
        }
    }
}

}  // namespace
