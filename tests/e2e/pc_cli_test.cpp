// varn-pc's command line: --help, --version, and usage errors that name the
// offending word and end with status 2, before any device is opened.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <string>

#include "pc_phone.h"
#include "varn_version.h"

namespace {

using namespace pc_test;

// Both output streams go to files in a folder made for this call, so parallel calls don't mix. The
// redirections are appended to the text of `line`, so of several commands joined by semicolons
// only the last would be captured; callers pass one command, such as a whole bash -c. When mkdtemp
// fails nothing is run and a default Outcome comes back.
Outcome run_shell(const std::string& line) {
    char tmpl[] = "/tmp/vpc.XXXXXX";
    if (!mkdtemp(tmpl)) return {};
    std::string dir = tmpl, out = dir + "/out", err = dir + "/err";
    int st = system((line + " >" + out + " 2>" + err).c_str());
    // system gives a wait status, whose exit code is meaningful only after a normal exit;
    // otherwise rc is -1, which no expectation here accepts. The files must be read before the
    // folder is removed below.
    Outcome r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
    std::error_code ec;
    // The error_code overload doesn't throw, so a failed clean-up can't replace the result already
    // collected.
    fs::remove_all(dir, ec);
    return r;
}

// Runs the built varn-pc and collects its result as run_shell does. `args` is pasted in unquoted,
// so the shell splits it and handles its quotes: --device '' arrives as an option followed by an
// empty word.
Outcome run(const std::string& args) {
    char tmpl[] = "/tmp/vpc.XXXXXX";
    if (!mkdtemp(tmpl)) return {};
    std::string dir = tmpl, out = dir + "/out", err = dir + "/err";
    // No device anywhere: a usage error must come before the device is looked for.
    std::string line = "env -u VARN_PC_DEVICE -u VARN_SERIAL " + bin_path("varn-pc") + " " + args + " >" + out + " 2>" + err;
    int st = system(line.c_str());
    Outcome r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
    std::error_code ec;
    fs::remove_all(dir, ec);
    return r;
}

TEST(PcCli, HelpAndVersionOnStandardOutput) {
    Outcome r = run("--help");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    // Only the presence of each word is checked, so the help text may be reordered or reworded
    // freely.
    for (const char* word : {"info", "battery", "storage", "service", "profiles", "pull", "pair", "auth", "sync", "raw",
                             "devices", "reset", "--device", "--tcp", "--sim", "--json", "--timeout", "--version"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    r = run("sync --help");
    EXPECT_EQ(r.rc, 0);
    for (const char* word : {"--put", "--get", "--delete", "--mkdir", "--cd", "--list", "-o"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    r = run("--version");
    EXPECT_EQ(r.rc, 0);
    // The whole output is compared here, so any extra line or missing line end fails.
    EXPECT_EQ(r.out, std::string("varn-pc ") + VARN_VERSION + "\n");
}

// One bad command line. `args` is shell text for run, and `message` is looked for as a part of the
// error, not compared with all of it.
struct UsageCase {
    const char* name;
    const char* args;
    const char* message;  // what standard error must hold
};

class PcUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(PcUsage, NamesTheWordAndExitsTwo) {
    const UsageCase& c = GetParam();
    Outcome r = run(c.args);
    EXPECT_EQ(r.rc, 2) << r.err;
    // rfind with position 0 can match only at the very start, so this is a prefix test; any other
    // text gives npos.
    EXPECT_EQ(r.err.rfind("varn-pc: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // With --json the same error is one object on standard output.
    r = run(std::string("--json ") + c.args);
    EXPECT_EQ(r.rc, 2);
    Json j = json_of(r);
    // Must be an ASSERT: indexing a JSON array or string by a key below would throw instead of
    // reporting the output.
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["error"]["code"], "usage");
    EXPECT_EQ(j["error"]["exit_status"], 2);
    EXPECT_NE(j["error"]["message"].get<std::string>().find(c.message), std::string::npos) << r.out;
}

// Backslashes pass through two layers: 'AT\\x4' in the source is 'AT\x4' to the shell, whose
// single quotes keep it, so the program gets AT\x4. The timeouts 0x10, 1e3 and inf are forms that
// strtod would accept, hence a case for each. Names become test names, so they must be unique and
// hold only letters, digits and underscores.
const UsageCase kUsage[] = {
    {"unknown_option", "--jsn info", "unknown option --jsn"},
    {"unknown_option_after_command", "info --jsn", "unknown option --jsn"},
    {"unknown_option_with_value", "--colour=red info", "unknown option --colour"},
    {"unknown_command", "frobnicate", "unknown command 'frobnicate'"},
    {"no_command", "", "no command given"},
    {"extra_argument", "battery now", "unexpected argument 'now'"},
    {"timeout_not_a_number", "--timeout abc info", "--timeout: 'abc' is not a number of seconds"},
    {"timeout_zero", "--timeout 0 info", "--timeout: '0' is not a number of seconds"},
    {"timeout_negative", "info --timeout -3", "--timeout: '-3' is not a number of seconds"},
    {"timeout_missing", "info --timeout", "--timeout needs a value"},
    {"timeout_hexadecimal", "--timeout 0x10 info", "--timeout: '0x10' is not a number of seconds"},
    {"timeout_exponent", "--timeout 1e3 info", "--timeout: '1e3' is not a number of seconds"},
    {"timeout_infinite", "--timeout inf info", "--timeout: 'inf' is not a number of seconds"},
    {"timeout_too_long", "--timeout 86401 info", "--timeout: '86401' is not a number of seconds"},
    {"device_empty", "--device '' info", "--device: an empty word names no phone"},
    {"sim_empty", "info --sim ''", "--sim: an empty word names no phone"},
    {"serial_empty", "-s '' info", "-s: an empty word names no phone"},
    {"serial_and_device", "--serial R1 --device /dev/null info", "excludes"},
    {"tcp_unclosed_bracket", "--tcp [::1:4000 info", "--tcp: '[::1:4000' is not [HOST]:PORT"},
    {"tcp_port_too_big", "--tcp 70000 info", "--tcp: '70000' is not [HOST]:PORT"},
    {"tcp_port_not_a_number", "--tcp abc info", "--tcp: 'abc' is not [HOST]:PORT"},
    {"tcp_port_negative", "--tcp -5 info", "--tcp: '-5' is not [HOST]:PORT"},
    {"tcp_host_port_zero", "--tcp localhost:0 info", "--tcp: 'localhost:0' is not [HOST]:PORT"},
    {"device_and_tcp", "--device /dev/null --tcp :4000 info", "--device excludes --tcp"},
    {"service_argument", "service 1,3", "'1,3' is not 1,1 or 1,2"},
    {"raw_without_text", "raw", "TEXT is required"},
    {"raw_bad_hex_escape", "raw 'AT\\xZZ'", "raw: bad escape '\\xZZ'"},
    {"raw_short_hex_escape", "raw 'AT\\x4'", "raw: bad escape '\\x4'"},
    {"raw_unknown_escape", "raw 'AT\\q'", "raw: bad escape '\\q'"},
    {"raw_lone_backslash", "raw 'AT\\'", "raw: bad escape '\\'"},
    {"pull_without_name", "pull", "NAME is required"},
    {"output_without_get", "sync -o x.bin", "-o: 'x.bin' must follow a --get NAME"},
    {"two_outputs_for_one_get", "sync --get a -o x -o y", "-o: 'y' must follow a --get NAME"},
    {"put_needs_a_file", "sync --put", "--put needs a value"},
    {"short_output_needs_a_file", "pull Device -o", "-o needs a value"},
    {"long_output_needs_a_file", "pull Device --output", "--output needs a value"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PcUsage, testing::ValuesIn(kUsage),
                         [](const testing::TestParamInfo<UsageCase>& i) { return std::string(i.param.name); });

TEST(PcCli, OptionsComeBeforeOrAfterTheCommand) {
    // Both reach the device lookup (exit 3), so both were understood.
    for (const char* args : {"--json --device /nonexistent/tty battery", "battery --json --device /nonexistent/tty",
                             "--timeout 2 battery --device /nonexistent/tty --json"}) {
        Outcome r = run(args);
        EXPECT_EQ(r.rc, 3) << args << ": " << r.err;
        // With --json the error object goes to standard output while the message naming the path
        // still appears on standard error, as the next check requires.
        EXPECT_EQ(json_of(r)["error"]["code"], "no_device") << args << ": " << r.out;
        EXPECT_NE(r.err.find("/nonexistent/tty"), std::string::npos) << r.err;
    }
    // Decimal seconds, and an IPv6 host in brackets, are understood (the connection is refused).
    for (const char* args : {"--timeout 2.5 --tcp [::1]:1 battery", "--tcp [::1]:1 --timeout 3 battery"}) {
        Outcome r = run(args);
        EXPECT_EQ(r.rc, 3) << args << ": " << r.err;
        // The address in the message shows that the brackets were kept and that the last colon,
        // not one inside the host, split off the port.
        EXPECT_NE(r.err.find("cannot open [::1]:1"), std::string::npos) << r.err;
    }
    // run has removed both environment variables, so nothing names a phone and the error must list
    // the ways to do so.
    Outcome r = run("battery");
    EXPECT_EQ(r.rc, 3);
    EXPECT_NE(r.err.find("no device: give --device PATH, --tcp [HOST]:PORT, --sim ROOT or -s SERIAL"), std::string::npos) << r.err;
}

// Calls the completion function as bash would on a Tab press, but without a terminal: the script
// is sourced, the COMP_ variables are set by hand and the offers are echoed on one line.
TEST(PcCli, BashCompletionOffersCommandsAndOptions) {
    // `words` is pasted into a bash array, so a quoted empty string at its end stands for a new
    // word not yet begun. It sits inside a single-quoted script and so can't hold a single quote
    // itself.
    struct {
        const char* words;  // the line typed so far, the last word being completed
        const char* offered;
    } cases[] = {
        {"varn-pc sy", "sync"},
        {"varn-pc --json sync --p", "--put"},
        {"varn-pc raw --a", "--as-is"},
        {"varn-pc --ti", "--timeout"},
        {"varn-pc service \"\"", "1,1 1,2"},
        {"varn-pc pull x -", "-o"},
        // Every sub-command's options, and the values the program knows.
        {"varn-pc check --j", "--junit"},
        {"varn-pc --timeout 5 check --wait 3 --a", "--allow-changes"},
        {"varn-pc check --only fram", "framing"},
        {"varn-pc check --only framing,inp", "framing,input"},
        {"varn-pc devices --s", "--simulated"},
        {"varn-pc --se", "--serial"},
        {"varn-pc --timeout 5 sy", "sync"},
    };
    std::string script = std::string(VARN_SOURCE_DIR) + "/tools/varn-pc/varn-pc.bash-completion";
    for (const auto& c : cases) {
        // COMP_CWORD is the index of the last word: varn-pc service "" has three words, giving 2.
        // The build's folder goes first in PATH so that a varn-pc called by the script is the one
        // under test.
        std::string line = "bash -c 'source " + script + "; PATH=" + fs::path(bin_path("varn-pc")).parent_path().string() +
                           ":$PATH; COMP_WORDS=(" + c.words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _varn_pc; " +
                           "echo \"${COMPREPLY[*]}\"'";
        Outcome r = run_shell(line);
        // This is the status of the closing echo; whether anything was offered is settled by the
        // next check.
        EXPECT_EQ(r.rc, 0) << r.err;
        // The added space lets the first offer match like the later ones, and ties the match to
        // the start of a word: -o isn't found in --output. The end is left open, so a longer word
        // with the same beginning also matches.
        EXPECT_NE((" " + r.out).find(std::string(" ") + c.offered), std::string::npos) << c.words << ": " << r.out;
    }
}

}  // namespace
