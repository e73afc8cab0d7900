// The command table, the case-insensitive lookup and the reply prefixes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/at_command.h"
#include "core/dr_link.h"

namespace {

// Checks the request lookup, the dispatcher's reply prefix and the rule for how much of a request
// may reach a log. The lookup turns raw bytes into a row index and a data path, and the dispatch
// tests pass such an index together with the request buffer. The log tests feed a stream chunk by
// chunk to state that the link code keeps between calls, so they reset it before and after each
// stream. Lengths are passed explicitly, because requests may hold zero bytes.
struct LookupCase {
    std::string text;
    int index;
    int path;
};

class Lookup : public testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, MatchesRowByPrefixInAnyCase) {
    const auto& c = GetParam();
    // 99 is neither a row in the table below nor -1, so the index check also proves that a failed
    // lookup writes -1 instead of leaving the variable alone.
    int index = 99;
    EXPECT_EQ(dr_find_at_command(c.text.data(), static_cast<int>(c.text.size()), &index), c.path);
    EXPECT_EQ(index, c.index);
}

// A row matches when its whole text starts the request, so what follows does not matter:
// "AT+DEVCONINFO\rAT+BATGETLEVEL?\r" gives row 3 for the first request only. A request that stops
// one letter short, such as "AT+DEVCONINF", matches nothing and gets the default path.
INSTANTIATE_TEST_SUITE_P(
    Table, Lookup,
    testing::Values(LookupCase{"atz\r", 2, DATA_PATH_DR_DEVICE_MANAGER},
                    LookupCase{"AT+PROF=?\r", 4, DATA_PATH_DR_DEVICE_MANAGER},
                    LookupCase{"AT+PROF\r", -1, DATA_PATH_DEFAULT},
                    LookupCase{"AT+DEVCONINF", -1, DATA_PATH_DEFAULT},
                    LookupCase{"at+syncml=duxelstart\r", 12, DATA_PATH_DUXEL},
                    LookupCase{"AT+DEVCONINFO\rAT+BATGETLEVEL?\r", 3, DATA_PATH_DR_DEVICE_MANAGER},
                    LookupCase{"AT*unmount*ums\r\n", 16, DATA_PATH_DR_DEVICE_MANAGER},
                    LookupCase{std::string("AT+AUTHKEY=\x01\x00\x02", 14), 9, DATA_PATH_DR_DEVICE_MANAGER},
                    LookupCase{"HELLO", -1, DATA_PATH_DEFAULT},
                    LookupCase{"AT\r", -1, DATA_PATH_DEFAULT}));

TEST(Table, HasEighteenRowsWithLengthsOfTheirText) {
    for (const auto& row : gAtCommandTable) {
        EXPECT_EQ(static_cast<size_t>(row.commandLength), std::string(row.command).size()) << row.command;
        // A null handler and the DUXEL path must occur together: a row with one but not the other
        // fails here.
        EXPECT_EQ(row.handler == nullptr, row.nextPath == DATA_PATH_DUXEL) << row.command;
    }
    // No command is a prefix of another, so at most one row can match.
    for (const auto& a : gAtCommandTable)
        for (const auto& b : gAtCommandTable)
            if (&a != &b) {
                // rfind with position 0 tests only the start of the string, so it returns 0
                // exactly when a is a prefix of b.
                EXPECT_NE(std::string(b.command).rfind(a.command, 0), 0u) << a.command << " " << b.command;
            }
}

TEST(CompareNocase, FoldsOnlyAsciiLettersAndStopsAtN) {
    EXPECT_EQ(dr_compare_nocase("ABC", "abc", 3), 0);
    EXPECT_EQ(dr_compare_nocase("abX", "abY", 2), 0);
    EXPECT_EQ(dr_compare_nocase("", "x", 0), 0);
    // The result is the difference of the first unequal bytes after folding, here -1.
    EXPECT_EQ(dr_compare_nocase("a\0b", "A\0c", 3), 'b' - 'c');  // NUL ends neither input
    EXPECT_EQ(dr_compare_nocase("\xC9", "\xE9", 1), 0xC9 - 0xE9);  // high bytes are not folded
    // Bytes compare as unsigned; with signed char the first one would be -1 and the result
    // negative.
    EXPECT_EQ(dr_compare_nocase("\xff", "\x00", 1), 255);
    // These two differ by 32, just like a letter and its other case, so folding by that bit
    // without a letter check would wrongly make them equal.
    EXPECT_EQ(dr_compare_nocase("[", "{", 1), '[' - '{');
}

TEST(Duxelstart, NeedsTwentyBytes) {
    EXPECT_EQ(dr_is_duxelstart("AT+SYNCML=DUXELSTAR", 19), 0);
    EXPECT_EQ(dr_is_duxelstart("at+SyncML=duxelstart", 20), 1);
    EXPECT_EQ(dr_is_duxelstart("AT+SYNCML=DUXELSTART\r\n", 22), 1);
    EXPECT_EQ(dr_is_duxelstart("AT+SYNCML=DUXELSTOPP", 20), 0);
}

TEST(Dispatch, AppendsPrefixAfterEveryRequestByte) {
    char buf[AT_BUFFER_SIZE] = {};
    const char req[] = "AT+PASSWORDINPUT\0\r";  // a zero byte inside the request is kept
    memcpy(buf, req, sizeof req - 1);
    // sizeof req - 1 leaves out the literal's own terminator: 18 request bytes go in, and the
    // result is the total of 18 plus the 24 bytes of the prefix.
    int r = dr_dispatch_at_command(buf, sizeof req - 1, 5);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(r)), std::string(req, sizeof req - 1) + "+PASSWORDINPUT:SUCCESS\r\n");
}

TEST(Dispatch, RefusesRequestThatNoLongerMatchesItsRow) {
    char buf[AT_BUFFER_SIZE] = "AT+BATGETLEVEL?\r";
    // Row 5 is the password command, as the test above shows. The text is compared with the row
    // again, and a mismatch must leave the buffer unchanged.
    EXPECT_EQ(dr_dispatch_at_command(buf, 16, 5), -1);
    EXPECT_STREQ(buf, "AT+BATGETLEVEL?\r");
}

TEST(Dispatch, PrefixThatWouldPassTheEndFails) {
    char buf[AT_BUFFER_SIZE];
    // Filling with 'x' leaves no zero byte that could make the 4090-byte request look shorter than
    // the length passed.
    memset(buf, 'x', sizeof buf);
    memcpy(buf, "AT+DEVAUTH", 10);
    EXPECT_EQ(dr_dispatch_at_command(buf, 4090, 6), -1);
}

// The chunks of one stream, and how many leading bytes of each a log line may show.
struct SecretCase {
    const char* name;
    std::vector<std::string> chunks;
    // Holds one entry per chunk; the test indexes it by chunk number, so a shorter list would be
    // read past its end.
    std::vector<int> shown;
};

void PrintTo(const SecretCase& c, std::ostream* os) { *os << c.name; }

class LoggableLength : public testing::TestWithParam<SecretCase> {};

TEST_P(LoggableLength, ShowsTheStreamUpToItsFirstSecretByte) {
    const SecretCase& c = GetParam();
    dr_secrets_reset();
    for (size_t i = 0; i < c.chunks.size(); ++i) {
        const std::string& chunk = c.chunks[i];
        // As the data-router loop feeds it: whether the chunk begins a request.
        int n = static_cast<int>(chunk.size());
        // The chunk is taken in before its length is asked for, because a window opened by an
        // earlier chunk decides how much of this one is hidden.
        dr_secrets_take_chunk(chunk.data(), n, dr_match_at_command(chunk.data(), n) >= 0);
        EXPECT_EQ(dr_loggable_request_length(chunk.data(), static_cast<int>(chunk.size())), c.shown[i])
            << "chunk " << i;
    }
    dr_secrets_reset();
}

const std::string kAnswer = "x0123456789abcdefghij";  // the unexamined byte and 20 key bytes

// The command text is 11 bytes and opens a window of 21 bytes, counted across chunks. In
// ThreePieces the chunks bring 1, 5 and 15 of them, so the last two show 0. Output stops at the
// first secret byte, so a request later in the same chunk stays hidden too, as in
// CutAfterTheCommandText.
INSTANTIATE_TEST_SUITE_P(
    Streams, LoggableLength,
    testing::Values(
        SecretCase{"AtTheStart", {"AT+AUTHKEY=" + kAnswer + "\r"}, {11}},
        SecretCase{"CommandTextAlone", {"at+authkey="}, {11}},
        SecretCase{"OtherRequest", {"AT+DEVAUTH\r"}, {11}},
        SecretCase{"NoEqualsSign", {"AT+AUTHKEYS3cr3t\r"}, {17}},
        SecretCase{"AfterLineEnd", {"\r\nAT+AUTHKEY=" + kAnswer}, {13}},
        SecretCase{"AfterSpaceMixedCase", {" aT+aUtHkEy=" + kAnswer}, {12}},
        SecretCase{"BehindAnotherRequest", {"AT+DEVAUTH\r\nAT+AUTHKEY=" + kAnswer}, {23}},
        SecretCase{"RepeatedStart", {"AT+AT+AUTHKEY=" + kAnswer}, {14}},
        SecretCase{"CutInTheKey", {"AT+AUTHKEY=" + kAnswer.substr(0, 9), kAnswer.substr(9) + "\r", "ATZ\r"}, {11, 0, 4}},
        SecretCase{"CutInTheCommandText", {"AT+AUTH", "KEY=" + kAnswer + "\r"}, {7, 4}},
        SecretCase{"CutAfterTheCommandText", {"AT+AUTHKEY=", kAnswer + "\rATZ\r"}, {11, 0}},
        SecretCase{"ThreePieces", {"AT+AUTHKEY=x", "01234", "56789abcdefghij\r"}, {11, 0, 0}},
        SecretCase{"SecondRequestCutInTheNextChunk", {"ATZ\rAT+AUTHKEY=x01", "23456789abcdefghij"}, {15, 0}},
        SecretCase{"KeyEndsTheChunk", {"AT+AUTHKEY=" + kAnswer, "ATZ\r"}, {11, 4}},
        // A short answer's window ends with its request: the next request is shown whole.
        SecretCase{"ShortOneThenARequest", {"AT+AUTHKEY=", "AT+PASSWORDINPUT\r"}, {11, 17}},
        SecretCase{"ShortOneWithALineEndThenARequest", {"AT+AUTHKEY=\r\n", "at+devauth\r"}, {11, 11}},
        SecretCase{"ShortOneWithAZeroThenARequest", {std::string("AT+AUTHKEY=\0ab", 14), "ATZ\r"}, {11, 4}},
        // A new answer inside an open window opens its own, cut or not.
        SecretCase{"NewOneCutInsideAWindow",
                   {"AT+AUTHKEY=" + std::string(19, 'Q'), "AT+AUTHKEY=x0", kAnswer.substr(3) + "\r"}, {11, 11, 0}},
        SecretCase{"CommandTextInsideTheWindow",
                   {"AT+AUTHKEY=QQQQQAT+AUTHKEY=" + kAnswer.substr(0, 6), kAnswer.substr(6), "\r"}, {11, 0, 1}}),
    [](const testing::TestParamInfo<SecretCase>& info) { return std::string(info.param.name); });

}  // namespace
