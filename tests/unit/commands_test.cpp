// Service and control handlers called directly inside a phone root: battery
// level, storage sizes, the profile transfer record, ATZ and the lock flag.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands/commands.h"
#include "core/at_command.h"
#include "platform/phone_root.h"
#include "security/security.h"
#include "support/phone.h"
#include "platform/paths.h"

namespace {

using varn_test::escape;
using varn_test::PhoneRoot;

// Gives each test a fresh phone root and one buffer that a handler uses both ways: the request
// lies at its start and the reply is appended right behind it, the result being the length of both
// together.
class CommandsInRoot : public testing::Test {
protected:
    void SetUp() override {
        // Exported before phone_root_init() runs; the df script of the size check also finds its
        // output through this variable.
        setenv("VARN_ROOT", root.path().c_str(), 1);
        ASSERT_EQ(phone_root_init(false), 0);
        memset(buffer, 0, sizeof buffer);
    }
    // Runs `handler` on `request`; returns the bytes after the request and
    // checks that the result covers them exactly.
    std::string run(int32_t (*handler)(char*, int32_t), const std::string& request) {
        // The request must fit the buffer, as no length is checked here. No NUL is added and bytes
        // of an earlier run stay behind it, so only the returned length tells where the reply
        // ends.
        memcpy(buffer, request.data(), request.size());
        int32_t r = handler(buffer, static_cast<int32_t>(request.size()));
        EXPECT_GE(r, static_cast<int32_t>(request.size()));
        // Subtracting the request's size from a smaller result such as -1 would wrap to a huge
        // length, so the result is returned as "<-1>" and shows up in the caller's comparison.
        if (r < static_cast<int32_t>(request.size())) return "<" + std::to_string(r) + ">";
        EXPECT_EQ(std::string(buffer, request.size()), request);
        return std::string(buffer + request.size(), static_cast<size_t>(r) - request.size());
    }
    PhoneRoot root;
    char buffer[AT_BUFFER_SIZE];
};

struct BatteryCase {
    std::string reading;  // content of the capacity file
    char level;
    const char* volt;
};

TEST_F(CommandsInRoot, BatteryLevelFollowsTheChargeReading) {
    // The expected level depends on the reading's length, newline included. With two bytes the
    // first is compared with '5' as an unsigned value, so "85" without a newline gives 1 and
    // "\xff\n" does too. With three bytes the first digit decides: "85\n" gives 5, while a leading
    // '0' or a letter gives the default 3 at 3800 mV. Four bytes count as full whatever they hold,
    // even "abc\n", and other lengths give the default.
    const std::vector<BatteryCase> cases = {
        {"0\n", '0', "3600"},    {"4\n", '0', "3600"},     {"5\n", '1', "3640"},   {"9\n", '1', "3640"},
        {"85", '1', "3640"},     {"!\n", '0', "3600"},     {"\xff\n", '1', "3640"}, {"10\n", '1', "3640"},
        {"19\n", '1', "3640"},   {"20\n", '2', "3700"},    {"30\n", '3', "3800"},  {"49\n", '3', "3800"},
        {"50\n", '4', "3900"},   {"69\n", '4', "3900"},    {"70\n", '5', "4020"},  {"85\n", '5', "4020"},
        {"89\n", '5', "4020"},   {"90\n", '6', "4150"},    {"95\n", '6', "4150"},  {"05\n", '3', "3800"},
        {"x5\n", '3', "3800"},   {"100\n", '6', "4210"},   {"abc\n", '6', "4210"}, {"", '3', "3800"},
        {"8", '3', "3800"},      {"1000\n", '3', "3800"}, {std::string(100, '7'), '3', "3800"},
    };
    for (const BatteryCase& c : cases) {
        root.write(varn_paths::rel::kBatteryCapacityFile, c.reading);
        std::string expect = std::string("\r\nBATGETLEVEL=") + c.level + " VOLT=" + c.volt + "mV\r\n";
        EXPECT_EQ(run(dr_process_batgetlevel, "AT+BATGETLEVEL?\r\n"), expect) << escape(c.reading);
    }
    // A missing file gives the same default as an unusable reading. This request also shows that
    // lower case and text after the '?' are accepted.
    root.remove(varn_paths::rel::kBatteryCapacityFile);
    EXPECT_EQ(run(dr_process_batgetlevel, "at+batgetlevel?whatever\r"), "\r\nBATGETLEVEL=3 VOLT=3800mV\r\n");
}

TEST_F(CommandsInRoot, BatteryReplyThatCannotFitIsRefused) {
    root.write(varn_paths::rel::kBatteryCapacityFile, "85\n");
    // The command is 15 characters, so this request leaves 28 bytes free, one fewer than the
    // 29-byte reply needs. Dropping one 'x' below makes the reply end exactly at the buffer's end,
    // with no space kept for a NUL.
    std::string request = "AT+BATGETLEVEL?" + std::string(AT_BUFFER_SIZE - 15 - 28, 'x');
    memcpy(buffer, request.data(), request.size());
    EXPECT_EQ(dr_process_batgetlevel(buffer, static_cast<int32_t>(request.size())), -1);
    request.pop_back();
    memcpy(buffer, request.data(), request.size());
    EXPECT_EQ(dr_process_batgetlevel(buffer, static_cast<int32_t>(request.size())), AT_BUFFER_SIZE);
    EXPECT_EQ(std::string(buffer + request.size(), 29), "\r\nBATGETLEVEL=5 VOLT=4020mV\r\n");
}

struct SqueezeCase {
    const char* name;
    std::string output;  // what df prints
    std::string result;  // what follows the request
};

std::string lines(int count, int width, char c) {
    std::string out;
    for (int i = 0; i < count; ++i) out += std::string(static_cast<size_t>(width - 1), c) + "\n";
    return out;
}

// The squeezed form of lines(): ';' stands between lines but not after the last, so 19 lines of
// width 100 come to 1899 bytes.
std::string joined(int count, int width, char c) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? ";" : "") + std::string(static_cast<size_t>(width - 1), c);
    return out;
}

// df is whatever comes first on PATH: here a script printing the case's output.
TEST_F(CommandsInRoot, SizeCheckSqueezesTheDfListing) {
    // A run of spaces becomes one ':' and tabs stay. The last byte of each piece read is replaced
    // by the separator even when it is not a newline, so "a  b" loses its b, and 300 letters
    // arrive as pieces of 254 and 45. On the limit, 19 lines plus 98 letters make 1998 bytes and
    // are kept, while a twentieth full line would make 1999 and is left out.
    const std::vector<SqueezeCase> cases = {
        {"table", "Filesystem    Size   Used   Free   Blksize\n/data   1.9G   1.2G   700M   4096\n",
         "Filesystem:Size:Used:Free:Blksize;/data:1.9G:1.2G:700M:4096"},
        {"one word", "word\n", "word"},
        {"leading spaces", "   lead  x\n", ":lead:x"},
        {"trailing spaces", "trail   \nnext\n", "trail:;next"},
        {"empty line", "a\n\nb\n", "a;;b"},
        {"tabs", "a\tb \tc\t\n", "a\tb:\tc\t"},
        {"carriage return", "a b\r\n", "a:b\r"},
        {"no final newline", "a  b", "a:"},
        {"only spaces", "   \n", ":"},
        {"nothing", "", ""},
        {"long line in pieces", std::string(300, 'x') + "\n",
         std::string(254, 'x') + ";" + std::string(45, 'x')},
        {"limit reached", lines(20, 100, 'y'), joined(19, 100, 'y')},
        {"limit met exactly", lines(19, 100, 'y') + std::string(98, 'z') + "\nw\n",
         joined(19, 100, 'y') + ";" + std::string(98, 'z')},
    };
    std::string bin = root.at("fakebin");
    root.mkdirs("fakebin");
    // The script stays the same for all cases and only df.out changes. It needs the execute bits
    // to be run from PATH.
    root.write("fakebin/df", "#!/bin/sh\nexec cat \"$VARN_ROOT/df.out\"\n", 0755);
    std::string old_path = getenv("PATH");
    // The old PATH stays behind the new folder so that the script can still find cat.
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    for (const SqueezeCase& c : cases) {
        root.write("df.out", c.output);
        EXPECT_EQ(run(dr_process_size_check, "AT+SIZECHECK=\r\n"), c.result) << c.name;
    }
    // PATH belongs to the whole process and later tests need it back; the loop checks with EXPECT,
    // so a failed case still reaches this line.
    setenv("PATH", old_path.c_str(), 1);
}

// The marker's path is relative: it is looked up from the working directory.
TEST_F(CommandsInRoot, AtzClearsTheLockQueryFlagOnlyWithoutTheMarker) {
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(root.path().c_str()), 0);
    root.write(varn_paths::rel::kWifiStatusFile, "");
    // Starts at 1 so that both outcomes can be told apart: kept when the call is refused, 0 once
    // it succeeds.
    gLockQuerySent = 1;
    EXPECT_EQ(dr_process_atz(buffer, 3), -1);
    EXPECT_EQ(gLockQuerySent, 1);
    root.remove(varn_paths::rel::kWifiStatusFile);
    EXPECT_EQ(dr_process_atz(buffer, 3), 0);
    EXPECT_EQ(gLockQuerySent, 0);
    // The working directory is shared by the whole process, and this root is removed when the test
    // ends.
    ASSERT_EQ(chdir(cwd), 0);
}

// A chunk whose reply would not fit after an over-long request is refused
// and sent whole by the next chunk request.
TEST_F(CommandsInRoot, ChunkWithoutRoomIsNotLost) {
    std::string content(300, 'c');
    // Marks the first byte of the second 128-byte chunk, so a skipped or repeated chunk would
    // show.
    content[128] = 'X';
    root.write("system/etc/varn/Big.xml", content);
    EXPECT_EQ(run(dr_process_devprofilecategory, "AT+PROF=\"Big\"\r"), "+PROF:3GNORMAL,300,#OK#\r\n");
    // The 16 bytes around the chunk are "+PROF:128," (10) and "#OK#\r\n" (6).
    EXPECT_EQ(run(dr_process_devprofilecategory, "AT+PROF=CONTINUE\r").size(), 128u + 16);
    // Leaves 100 bytes free where the framed chunk needs 144. The refusal must not move the
    // transfer on, so the next request still gets the chunk that starts with X.
    std::string crowded = "AT+PROF=CONTINUE" + std::string(AT_BUFFER_SIZE - 16 - 100, ' ');
    memcpy(buffer, crowded.data(), crowded.size());
    EXPECT_EQ(dr_process_devprofilecategory(buffer, static_cast<int32_t>(crowded.size())), -1);
    EXPECT_EQ(run(dr_process_devprofilecategory, "AT+PROF=CONTINUE\r"),
              "+PROF:128,X" + content.substr(129, 127) + "#OK#\r\n");
}

}  // namespace
