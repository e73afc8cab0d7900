// The radio identity store through the real daemon: AT*GET*ESN and AT#PBDYN?
// against the sample handset's store and against stores of the test's own.
#include <gtest/gtest.h>

#include <string>

#include "sample_phone.h"
#include "support/identity.h"
#include "support/phone.h"

using namespace varn_test;

namespace {

constexpr char kOk[] = "\r\nOK\r\n";

TEST(Identity, SampleHandsetAnswersItsEsnAndNumber) {
    Phone phone;
    varn_sample::make_identity(phone.root.path());
    phone.boot();
    const auto& h = varn_sample::sample_handset();
    EXPECT_EQ(phone.peer.request("AT*GET*ESN\r"), "AT*GET*ESN\r" + h.esn + kOk);
    EXPECT_EQ(phone.peer.request("at#pbdyn?\r\n"), "at#pbdyn?\r\n" + h.phone_number + kOk);
    EXPECT_TRUE(phone.daemon.wait_log("Opened file for 72 "));
}

TEST(Identity, MissingValuesAnswerTheEchoAlone) {
    Phone phone;
    RadioIdentity ids;
    ids.mdn2 = "01077776666";
    write_radio_identity(phone.root, ids);
    phone.boot();
    EXPECT_EQ(phone.peer.request("AT*GET*ESN\r"), std::string("AT*GET*ESN\r") + kOk);
    EXPECT_TRUE(phone.daemon.wait_log("Error opening file for 32 "));
    // Only the second number file: AT#PBDYN? falls back to it. Files are read
    // afresh on every request.
    EXPECT_EQ(phone.peer.request("AT#PBDYN?\r"), "AT#PBDYN?\r01077776666" + std::string(kOk));
    ids.mdn = "01051234567";
    write_radio_identity(phone.root, ids);
    EXPECT_EQ(phone.peer.request("AT#PBDYN?\r"), "AT#PBDYN?\r01051234567" + std::string(kOk));
    phone.root.remove(kIdentityKeyFile);
    phone.root.remove(kIdentityIvFile);
    phone.root.write(kMdnFile, encipher_identity("5550100", std::string(16, '\0'), std::string(16, '\0')));
    EXPECT_EQ(phone.peer.request("AT#PBDYN?\r"), "AT#PBDYN?\r5550100" + std::string(kOk));
    EXPECT_TRUE(phone.daemon.wait_log("Error opening file AESKEY_FILE"));
    EXPECT_TRUE(phone.daemon.wait_log("Error opening file IV_FILE"));
}

}  // namespace
