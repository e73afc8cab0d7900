// AT+PROF= against the real daemon: the category catalogue, and profile
// files pulled with a size request and chunk requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sample_phone.h"
#include "support/apps.h"
#include "support/phone.h"
#include "platform/paths.h"

using namespace varn_test;

namespace {

constexpr char kOk[] = "\r\nOK\r\n";
constexpr char kError[] = "+CME ERROR:2000\r\n";
constexpr char kChunk[] = "AT+PROF=CONTINUE\r";
constexpr char kEnd[] = "+PROF:OK\r\n";
constexpr char kDefaultList[] =
    "Device,Calendar,Contents,Phonebook,Memo,Message,Phonebook_com.android.exchange,Phonebook_com.google";

std::string size_reply(size_t size) { return "+PROF:3GNORMAL," + std::to_string(size) + ",#OK#\r\n"; }

class Profiles : public testing::Test {
protected:
    void SetUp() override {
        varn_sample::make_profiles(phone.root.path());
        phone.boot();
    }
    // Sends `req` and takes the reply of the expected length (the request
    // echoed, `answer`, the final OK), plus whatever else comes within `settle`.
    std::string ask(const std::string& req, const std::string& answer, Millis settle = 100ms, Millis limit = 5000ms) {
        phone.peer.send(req);
        std::string got = phone.peer.recv_n(req.size() + answer.size() + 6, limit);
        if (settle.count()) got += phone.peer.recv_all(settle);
        return got;
    }
    void expect(const std::string& req, const std::string& answer) {
        EXPECT_EQ(escape(ask(req, answer)), escape(req + answer + kOk)) << escape(req);
    }
    // Pulls a whole file: a size request, then chunk requests until the end reply.
    std::string pull(const std::string& name) {
        std::string req = "AT+PROF=\"" + name + "\"\r";
        std::string got = phone.peer.request(req);
        std::string head = req + "+PROF:3GNORMAL,";
        if (got.compare(0, head.size(), head) != 0) {
            ADD_FAILURE() << "size reply: " << escape(got);
            return "";
        }
        size_t size = std::stoul(got.substr(head.size()));
        EXPECT_EQ(got, req + size_reply(size) + kOk);
        std::string data;
        while (data.size() < size) {
            size_t n = std::min<size_t>(128, size - data.size());
            std::string answer = "+PROF:" + std::to_string(n) + ",";
            std::string reply = ask(kChunk, answer + std::string(n, '.') + "#OK#\r\n", 0ms);
            std::string prefix = kChunk + answer;
            if (reply.size() != prefix.size() + n + 12 || reply.compare(0, prefix.size(), prefix) != 0 ||
                reply.compare(prefix.size() + n, std::string::npos, std::string("#OK#\r\n") + kOk) != 0) {
                ADD_FAILURE() << "chunk at " << data.size() << ": " << escape(reply);
                return data;
            }
            data += reply.substr(prefix.size(), n);
        }
        expect(kChunk, kEnd);
        return data;
    }
    Phone phone;
};

TEST_F(Profiles, SmallFileReassemblesByteExactAndTheEndReplyRepeats) {
    std::string content;
    for (int i = 0; i < 300; ++i) content += static_cast<char>((i * 7 + 13) & 0xff);  // every kind of byte, NUL too
    phone.root.write("system/etc/varn/Raw.xml", content);
    EXPECT_EQ(escape(pull("Raw")), escape(content));
    expect(kChunk, kEnd);
    expect("AT+PROF=CONTINUE\r\n", kEnd);
    EXPECT_TRUE(phone.daemon.wait_log("[ret DEVPROFILE]=======Continue==END========", 5000ms, 3));
    EXPECT_TRUE(phone.daemon.wait_log("[ret DEVPROFILE]nSendSize : 44"));
}

TEST_F(Profiles, EmptyAndLargeFilesReassembleByteExact) {
    phone.root.write("system/etc/varn/Empty.xml", "");
    expect("AT+PROF=\"Empty\"\r", size_reply(0));
    expect(kChunk, kEnd);
    std::string large = phone.root.read("system/etc/varn/Phonebook.xml");
    ASSERT_GT(large.size(), 64u * 1024);
    EXPECT_TRUE(pull("Phonebook") == large);
}

TEST_F(Profiles, SizeRequestBetweenChunksRestartsAtTheStart) {
    std::string content(200, 'a');
    content.replace(0, 5, "first");
    content.replace(128, 6, "second");
    phone.root.write("system/etc/varn/Two.xml", content);
    expect("AT+PROF=\"Two\"\r", size_reply(200));
    expect(kChunk, "+PROF:128," + content.substr(0, 128) + "#OK#\r\n");
    expect("AT+PROF=\"Two\"\r", size_reply(200));
    expect("AT+PROF=CONTINUEmore\r", "+PROF:128," + content.substr(0, 128) + "#OK#\r\n");
    expect(kChunk, "+PROF:72," + content.substr(128) + "#OK#\r\n");
    expect(kChunk, kEnd);
}

TEST_F(Profiles, FailuresAnswerTheErrorText) {
    expect(kChunk, kError);  // no size request yet
    EXPECT_TRUE(phone.daemon.wait_log("Error continue file opening error(fileName NULL)"));
    expect("AT+PROF=\"Absent\"\r", kError);
    EXPECT_TRUE(phone.daemon.wait_log("Error opening error /system/etc/varn/Absent.xml"));
    expect(kChunk, kError);  // the stored path still fails to open
    EXPECT_TRUE(phone.daemon.wait_log("Error continue file opening error /system/etc/varn/Absent.xml"));
    // A name spread over spaces ends at the first one: "Cal less its last character.
    expect("AT+PROF=\"Cal endar\"\r", kError);
    EXPECT_TRUE(phone.daemon.wait_log("Error opening error /system/etc/varn/Ca.xml"));
}

TEST_F(Profiles, NamesReachingOutOfTheFolderAreRefused) {
    phone.root.write("system/etc/x.xml", "outside");
    phone.root.write("system/etc/varn/sub/y.xml", "below");
    for (const char* token : {"\"../x\"", "\"..\"", "\"sub/y\"", "\"/system/etc/x\"", "\"a..b\""}) {
        expect(std::string("AT+PROF=") + token + "\r", kError);
        // Nothing was stored: a chunk request finds no path.
        expect(kChunk, kError);
    }
    EXPECT_TRUE(phone.daemon.wait_log("Error continue file opening error(fileName NULL)", 5000ms, 5));
    EXPECT_EQ(phone.daemon.log_count("gDevFileInfo.szPathName"), 0u);
}

TEST_F(Profiles, TokenFormsAndNoPayload) {
    // A lone quote names the empty profile, "/system/etc/varn/.xml".
    phone.root.write("system/etc/varn/.xml", "dot");
    expect("AT+PROF=\"\r", size_reply(3));
    EXPECT_TRUE(phone.daemon.wait_log("gDevFileInfo.szPathName: /system/etc/varn/.xml"));
    expect(kChunk, "+PROF:3,dot#OK#\r\n");
    // Leading white space is skipped; a closing character other than a quote is dropped all the same.
    expect("AT+PROF= \t\"Memo\"\r\n", size_reply(phone.root.read("system/etc/varn/Memo.xml").size()));
    expect("AT+PROF=\"Memo+\r", size_reply(phone.root.read("system/etc/varn/Memo.xml").size()));
    // No payload: the request comes back alone, and the transfer state stays.
    for (const char* req : {"AT+PROF=continue\r", "AT+PROF=\r\n", "AT+PROF=Memo\r", "at+prof=\r"})
        expect(req, "");
    expect(kChunk, "+PROF:128," + phone.root.read("system/etc/varn/Memo.xml").substr(0, 128) + "#OK#\r\n");
    // A token over 49 characters is cut to 49: the name is its characters 2 to 48.
    std::string name(60, 'n');
    expect("AT+PROF=\"" + name + "\"\r", kError);
    EXPECT_TRUE(phone.daemon.wait_log("gDevFileInfo.nFileNameLen: 49"));
    EXPECT_TRUE(phone.daemon.wait_log("gDevFileInfo.szFileName: " + std::string(47, 'n') + " "));
}

TEST_F(Profiles, CatalogueWithTheDefaultList) {
    ASSERT_EQ(phone.root.prop("sys.boot_completed"), "");  // the apps are not started before boot
    expect("AT+PROF=?\r\n", std::string("+PROF:") + kDefaultList + "\r\nOK\r\n");
    EXPECT_TRUE(phone.daemon.wait_log("request file list"));
}

// On a booted phone the catalogue starts the companion apps first (two broadcasts).
TEST_F(Profiles, CatalogueWithTheConfiguredList) {
    phone.root.set_prop("sys.boot_completed", "1");
    phone.root.write(varn_paths::rel::kFeatureFile,
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FeatureSet>\n"
                     "  <CscFeature_Varn_SupportCategory>Device,Calendar,Phonebook,Memo</CscFeature_Varn_SupportCategory>\n"
                     "</FeatureSet>\n");
    const std::string req = "AT+PROF=?list\r";
    const std::string answer = "+PROF:Device,Calendar,Phonebook,Memo\r\nOK\r\n";
    EXPECT_EQ(escape(ask(req, answer, 100ms, 15000ms)), escape(req + answer + kOk));
    EXPECT_EQ(am_args(read_am_journal(phone.root)), (std::vector<std::string>{kWsServiceStart, kAppStart}));
}

}  // namespace
