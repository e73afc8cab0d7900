// varn-pc's local side of a transfer: outputs written as the bytes come
// (the first write that cannot be made fails, nothing half-written is left
// in place of the file), names from the phone checked before they become
// paths, the progress line, and the OBEX client's time headers and folder
// listings that tell files already the same.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pc.h"
#include "support/programs.h"

#if VARN_PC_OBEX
#include "obex_client.h"
#endif

namespace {

namespace fs = std::filesystem;
using varn_pc::OutputFile;

// Binary mode returns the bytes unchanged. A file that cannot be opened reads as an empty string,
// not as an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Counts what is left in a directory, so a forgotten temporary file shows as one entry too many.
// The iterator leaves out "." and "..".
size_t entries_in(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.exists();
    return n;
}

TEST(PcOutput, AFileIsReplacedOnlyWhenCommittedAndKeepsItsMode) {
    varn_test::TempDir tmp("po");
    const std::string path = tmp.path() + "/out.bin";
    // The stream is a temporary destroyed at the end of the statement, so "old" is flushed and
    // closed before the file is used again.
    std::ofstream(path) << "old";
    // A mode that a new file would not get under the common umask of 022 (0644), so finding 0640
    // later shows that it was carried over.
    chmod(path.c_str(), 0640);
    {
        OutputFile out;
        ASSERT_EQ(out.open(path), "");
        ASSERT_TRUE(out.write("new ", 4));
        ASSERT_TRUE(out.write("bytes", 5));
        EXPECT_EQ(slurp(path), "old") << "not before the commit";
        // The argument becomes the file's modification time, checked below through stat.
        ASSERT_EQ(out.commit(1700000000), "");
    }
    EXPECT_EQ(slurp(path), "new bytes");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_mtime, 1700000000);
    {
        OutputFile out;  // given up: the file stays, no temporary file is left
        ASSERT_EQ(out.open(path), "");
        ASSERT_TRUE(out.write("x", 1));
    }
    EXPECT_EQ(slurp(path), "new bytes");
    // Only out.bin remains: neither the commit nor the output destroyed without one left a second
    // file.
    EXPECT_EQ(entries_in(tmp.path()), 1u);
}

TEST(PcOutput, TheFirstWriteThatCannotBeMadeFails) {
    OutputFile out;
    // On Linux /dev/full opens normally and refuses every write with ENOSPC. One byte failing at
    // once shows that the error is not held back until the commit.
    ASSERT_EQ(out.open("/dev/full"), "");
    EXPECT_FALSE(out.write("x", 1));
    EXPECT_EQ(out.why(), "/dev/full: No space left on device");
    EXPECT_FALSE(out.write("x", 1));
}

TEST(PcOutput, NamesFromThePhoneAreOnePathElementWithoutControlBytes) {
    // The last name is 256 bytes, one more than the 255 Linux file systems commonly allow. "..x"
    // is usable because only the exact names "." and ".." are special.
    const struct {
        std::string name;
        bool usable;
    } cases[] = {
        {"photo.jpg", true},  {"a name with spaces", true}, {"caf\xc3\xa9", true}, {"..x", true},
        {"", false},          {".", false},                  {"..", false},         {"a/b", false},
        {"/etc", false},      {"bell\x07", false},           {"\x1b[2J", false},    {"del\x7f", false},
        {std::string(256, 'n'), false},
    };
    // The function returns a complaint, so an empty string means the name can be used.
    for (const auto& c : cases) EXPECT_EQ(varn_pc::unsafe_local_name(c.name).empty(), c.usable) << varn_pc::escape(c.name);
}

TEST(PcProgress, TheLineShowsPercentMiBRateAndTimeLeft) {
    const double mib = 1024.0 * 1024.0;
    // A total of 0 means the size is unknown and drops the percentage; a rate of 0 drops rate and
    // time left. With 150 MiB to go at 10 MiB/s, 15 s remain; 7999 MiB at 1 MiB/s is 7999 s, or
    // 2:13:19. The ull suffix matters, as 8000 << 20 does not fit a 32-bit int.
    const struct {
        uint64_t done, total;
        double rate;
        const char* line;
    } cases[] = {
        {0, 0, 0, "put a  0.0 MiB"},
        {3 << 20, 0, 2 * mib, "put a  3.0 MiB  2.0 MiB/s"},
        {50 << 20, 200 << 20, 0, "put a   25%  50.0/200.0 MiB"},
        {50 << 20, 200 << 20, 10 * mib, "put a   25%  50.0/200.0 MiB  10.0 MiB/s  0:15 left"},
        {1 << 20, 8000ull << 20, 1 * mib, "put a    0%  1.0/8000.0 MiB  1.0 MiB/s  2:13:19 left"},
        {200 << 20, 200 << 20, 10 * mib, "put a  100%  200.0/200.0 MiB  10.0 MiB/s"},
    };
    for (const auto& c : cases) EXPECT_EQ(varn_pc::ProgressBar::line("put a", c.done, c.total, c.rate), c.line);
}

#if VARN_PC_OBEX
TEST(ObexTimes, TimeHeadersAndListingsCarryTheModificationTime) {
    EXPECT_EQ(varn_obex::time_header(1766306820), "20251221T084700Z");
    // A time of 0 stands for "no time" and is what malformed text gives: dashes, month 13, or a
    // trailing character other than Z. Without the Z, the text is read as the same moment.
    const struct {
        const char* text;
        time_t t;
    } cases[] = {
        {"20251221T084700Z", 1766306820}, {"20251221T084700", 1766306820}, {"2025-12-21", 0},
        {"20251321T084700Z", 0},          {"20251221T084700+", 0},         {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(varn_obex::parse_time_header(c.text), c.t) << c.text;

    // The entries go through both the writer and the parser: one with a time, one without, and a
    // folder. The size is asserted before the entries are indexed.
    std::vector<varn_obex::Entry> in{{"a.txt", false, 3, 1766306820}, {"old.txt", false, 1, 0}, {"d", true, 0, 0}};
    std::string xml = varn_obex::make_folder_listing(in, true);
    EXPECT_NE(xml.find("modified=\"20251221T084700Z\""), std::string::npos) << xml;
    std::vector<varn_obex::Entry> out;
    ASSERT_TRUE(varn_obex::parse_folder_listing(xml, out));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].modified, 1766306820);
    EXPECT_EQ(out[1].modified, 0) << "a listing that does not say";
    EXPECT_TRUE(out[2].folder);
}
#endif

}  // namespace
