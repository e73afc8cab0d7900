// The reply formats varn-pc's commands and its check both read: where a
// profile chunk reply ends while its bytes arrive, what it carries, and the
// pairing keys.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol.h"

using namespace varn_pc;

namespace {

// An empty length means the bytes so far cannot tell where the reply ends. A known length may
// exceed what has arrived.
struct ChunkCase {
    const char* name;
    std::string rest;
    std::optional<size_t> length;
};

TEST(ProfileChunk, LengthKnownAsSoonAsTheBytesTellIt) {
    // A chunk's length is head, body and the 6 bytes of "#OK#\r\n": for "+PROF:3," that is 8 + 3 +
    // 6 = 17, known once the comma is in. The body is counted, not searched, so an end reply
    // inside it ends nothing. Other text stops before its closing "\r\nOK\r\n", which is left out
    // of the length.
    const ChunkCase cases[] = {
        {"nothing_yet", "", std::nullopt},
        {"head_so_far", "+PRO", std::nullopt},
        {"digits_so_far", "+PROF:12", std::nullopt},
        {"three_digits_no_comma_yet", "+PROF:128", std::nullopt},
        {"chunk", "+PROF:3,abc#OK#\r\n", 17},
        {"chunk_body_not_yet_in", "+PROF:3,a", 17},
        {"body_holding_the_end_reply", "+PROF:10,+PROF:OK\r\n#OK#\r\n", 25},
        {"end_reply", "+PROF:OK\r\n", 10},
        {"error_text_up_to_ok", "+CME ERROR:2000\r\n\r\nOK\r\n", 17},
        {"error_not_complete", "+CME ERROR:20", std::nullopt},
        {"four_digits_is_text", "+PROF:1234,x\r\nOK\r\n", 12},
        {"no_digits_is_text", "+PROF:,x\r\nOK\r\n", 8},
    };
    for (const ChunkCase& c : cases) EXPECT_EQ(profile_chunk_length(c.rest), c.length) << c.name;
}

TEST(ProfileChunk, DataOnlyOfAWholeChunk) {
    EXPECT_EQ(profile_chunk_data("+PROF:3,abc#OK#\r\n"), std::optional<std::string_view>("abc"));
    // Explicit sizes keep the NUL in the body from cutting the literals short: 8 + 2 + 6 = 16
    // bytes.
    EXPECT_EQ(profile_chunk_data(std::string("+PROF:2,\0\r#OK#\r\n", 16)),
              std::optional<std::string_view>(std::string_view("\0\r", 2)));
    // A body longer or shorter than its declared count is refused, as is a trailer missing its
    // last byte.
    for (const char* reply : {"+PROF:OK\r\n", "+PROF:3,abcd#OK#\r\n", "+PROF:3,ab#OK#\r\n", "+PROF:3,abc#OK#\r",
                              "+PROF:3,abc\r\nOK\r\n", "+CME ERROR:2000\r\n", "+PROF:x,abc#OK#\r\n"})
        EXPECT_EQ(profile_chunk_data(reply), std::nullopt) << reply;
}

TEST(PairingKeys, ShaOneOfTheWordsJoined) {
    // SHA-1("abc"), split between the two words every way.
    const std::string abc = "\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c\x9c\xd0\xd8\x9d";
    // The digest is compared as 20 raw bytes, not as hex text.
    EXPECT_EQ(sha1("abc"), abc);
    // The words are joined without a separator, so where the split falls makes no difference, and
    // an empty word is accepted.
    EXPECT_EQ(real_key("ab", "c"), abc);
    EXPECT_EQ(real_key("", "abc"), abc);
    EXPECT_EQ(auth_response("a", "bc"), abc);
    EXPECT_NE(real_key("ab", "d"), abc);
}

TEST(Split, EveryFieldKeptEmptyOnesToo) {
    EXPECT_EQ(split("a,b,,c", ','), (std::vector<std::string>{"a", "b", "", "c"}));
    // There is one field more than there are separators, so empty text still gives one empty field
    // rather than none.
    EXPECT_EQ(split("", ','), std::vector<std::string>{""});
    EXPECT_EQ(split("a/", '/'), (std::vector<std::string>{"a", ""}));
}

}  // namespace
