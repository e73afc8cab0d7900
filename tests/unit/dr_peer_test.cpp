// Where the peer's reads stop: at the end of each framing the daemon uses,
// never inside a text that holds framing-like bytes, never before the
// final OK that follows a text ending in an OK line of its own.
#include <gtest/gtest.h>

#include <string>

#include "dr_peer.h"
#include "support/phone.h"

using namespace varn_test;
using varn_peer::Answer;
using varn_peer::kStray;

namespace {

const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";

struct Framing {
    const char* name;
    std::string request, reply;
};

void PrintTo(const Framing& f, std::ostream* os) { *os << f.name; }

class CompleteReply : public testing::TestWithParam<Framing> {};

// The whole reply is complete, and no shorter start of it is.
TEST_P(CompleteReply, EndsAtItsFinalFramingAndNotBefore) {
    const Framing& f = GetParam();
    const std::string later = "AT+NEXT\r";  // bytes of a later reply stay outside
    EXPECT_EQ(varn_peer::reply_length(f.request, f.reply + later), f.reply.size()) << escape(f.reply);
    for (size_t n = 0; n < f.reply.size(); ++n)
        EXPECT_EQ(varn_peer::reply_length(f.request, f.reply.substr(0, n)), 0u) << n << ": " << escape(f.reply.substr(0, n));
}

std::string chunk_with_framing_inside() {
    std::string data = kOk + kError + "#OK#\r\n" + kOk;
    data += std::string(128 - data.size(), 'z');
    return "+PROF:128," + data + "#OK#\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Framings, CompleteReply,
    testing::Values(
        Framing{"Text", "AT+PASSWORDINPUT\r", "AT+PASSWORDINPUT\r+PASSWORDINPUT:SUCCESS\r\n" + kOk},
        Framing{"EmptyText", "AT*GET*ESN\r", "AT*GET*ESN\r" + kOk},
        Framing{"OkAlone", "AT*UNMOUNT*UMS\r", kOk},
        Framing{"OkAloneOfAReport", "AT+DEVCONINFO\r", kOk},
        Framing{"Error", "ATZ\r", "ATZ\r" + kError},
        Framing{"NotACommand", "HELLO\r\n", "NA"},
        Framing{"ShortInput", "\r\n", "NA"},
        Framing{"SyncMount", "at*sync*ums\r\n", "OK UMS : 0" + kOk},
        Framing{"SyncMountRefused", "AT*SYNC*UMS=;\r", "AT*SYNC*UMS=;\r" + kError + kOk},
        Framing{"SyncMountTooLongForItsRefusal", "AT*SYNC*UMS=;" + std::string(4080, 'x'),
                "AT*SYNC*UMS=;" + std::string(4080, 'x') + kError},
        Framing{"Catalogue", "AT+PROF=?\r", "AT+PROF=?\r+PROF:Device,Memo" + kOk + kOk},
        Framing{"ProfileSize", "AT+PROF=\"Memo\"\r", "AT+PROF=\"Memo\"\r+PROF:3GNORMAL,755,#OK#\r\n" + kOk},
        Framing{"ProfileUnknownToken", "AT+PROF=continue\r", "AT+PROF=continue\r" + kOk},
        Framing{"ChunkHoldingFramings", "AT+PROF=CONTINUE\r", "AT+PROF=CONTINUE\r" + chunk_with_framing_inside() + kOk},
        Framing{"ShortLastChunk", "AT+PROF=CONTINUE\r", "AT+PROF=CONTINUE\r+PROF:3,a\r\n#OK#\r\n" + kOk},
        Framing{"TransferEnd", "AT+PROF=CONTINUE\r", "AT+PROF=CONTINUE\r+PROF:OK\r\n" + kOk},
        Framing{"ChunkRefused", "AT+PROF=CONTINUE\r", "AT+PROF=CONTINUE\r+CME ERROR:2000\r\n" + kOk},
        Framing{"Report", "AT+DEVCONINFO\r", "AT+DEVCONINFO\r+DEVCONINFO: MN(X);SDP(RUNTIME);HVID(D)\r\n#OK#\r\n" + kOk},
        Framing{"ReportBusy", "AT+DEVCONINFO\r", "AT+DEVCONINFO\r+DEVCONINFO: BUSY" + kOk},
        Framing{"KeyHoldingFramings", "AT+CERTKEY\r", "AT+CERTKEY\r+CERTKEY:\"\r\nOK\r\n\r\nERROR\r\n!\"\r\n" + kOk},
        Framing{"KeyRefused", "AT+CERTKEY\r", "AT+CERTKEY\r+CERTKEY:FAIL\r\n" + kOk},
        Framing{"EchoHoldingAnOk", "AT+SIZECHECK=\r\nOK\r\n", "AT+SIZECHECK=\r\nOK\r\nFilesystem:Size" + kOk},
        Framing{"NaInPlaceOfAReply", "AT+BATGETLEVEL?\r", "NA"}),
    [](const testing::TestParamInfo<Framing>& p) { return std::string(p.param.name); });

TEST(ReplyLength, BytesThatCannotBeginTheReplyAreStray) {
    struct Case {
        std::string request, bytes;
    } cases[] = {
        {"AT+BATGETLEVEL?\r", "AT+PASSWORDINPUT\r"},       // another request's echo
        {"AT+BATGETLEVEL?\r", "\x80\x00\x07"},              // OBEX from a relay
        {"AT+SECUKEY\r", "AT+SECUKEY\r+SECUKEY:\"" + std::string(16, 'k') + "\"\r\n\r\nKO\r\n"},  // no OK after the key
        {"AT+PROF=CONTINUE\r", "AT+PROF=CONTINUE\r+PROF:12x"},
        {"AT*UNMOUNT*UMS\r", "\r\nOK\r\r"},
        {"HELLO\r", "NB"},
        {"AT+SYNCML=DUXELSTART\r", "\xa0"},  // a request with no reply of its own
    };
    for (const Case& c : cases) EXPECT_EQ(varn_peer::reply_length(c.request, c.bytes), kStray) << escape(c.bytes);
    // A text with an ERROR line in it is still a text.
    EXPECT_EQ(varn_peer::reply_length("AT+SVCIFPGM=9\r", "AT+SVCIFPGM=9\r\r\n+CME ERROR:NG"), 0u);
}

TEST(AnswerTo, TellsWhichRequestsGetNoReplyOrNA) {
    struct Case {
        std::string request;
        Answer answer;
    } cases[] = {
        {"AT+BATGETLEVEL?\r", Answer::Framed},
        {"at+batgetlevel?", Answer::Framed},
        {"AT+PROF\r", Answer::NA},  // shorter than its command
        {"X", Answer::NA},
        {"a\r", Answer::NA},
        {std::string("\xff\xfe\x00\x01", 4), Answer::NA},
        {"AT*UNMOUNT*UMS\x03", Answer::Nothing},
        {"AT+BATGETLEVEL?" + std::string(4080, 'y'), Answer::Nothing},
        {std::string("\x81\x00\x03", 3), Answer::Nothing},
        {"AT+SYNCML=DUXELSTART\r", Answer::Nothing},
        {"AT+QRD?\r", Answer::Nothing},
        {"AT+BATGETLEVEL?" + std::string(4079, 'y'), Answer::Framed},  // 4094 bytes: the longest served
    };
    for (const Case& c : cases)
        EXPECT_EQ(varn_peer::answer_to(c.request), c.answer) << escape(c.request.substr(0, 40)) << " " << c.request.size();
}

}  // namespace
