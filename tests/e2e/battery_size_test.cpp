// Battery level and storage size reports against the real daemon, on the
// sample handset's battery and file systems.
#include <gtest/gtest.h>

#include <string>

#include "sample_phone.h"
#include "support/phone.h"
#include "platform/paths.h"

using namespace varn_test;

namespace {

constexpr char kOk[] = "\r\nOK\r\n";

class Commands : public testing::Test {
protected:
    void SetUp() override {
        // gtest builds a new fixture for each test, so a file one test removes is there again for
        // the next.
        varn_sample::make_profiles(phone.root.path());
        phone.boot();
    }
    Phone phone;
};

TEST_F(Commands, BatteryLevelOfTheSampleHandset) {
    ASSERT_EQ(varn_sample::sample_handset().battery_capacity, "85");
    // The reply repeats the request first, line end included, as it was sent; the answer and the
    // OK follow.
    EXPECT_EQ(phone.peer.request("AT+BATGETLEVEL?\r\n"), std::string("AT+BATGETLEVEL?\r\n") +
                                                          "\r\nBATGETLEVEL=5 VOLT=4020mV\r\n" + kOk);
    phone.root.remove(varn_paths::rel::kBatteryCapacityFile);
    // With the capacity file gone the daemon still answers, with level 3 and 3800mV. The
    // lower-case command shows that case does not matter and that the echo keeps it.
    EXPECT_EQ(phone.peer.request("at+batgetlevel?\r"), std::string("at+batgetlevel?\r") +
                                                        "\r\nBATGETLEVEL=3 VOLT=3800mV\r\n" + kOk);
    EXPECT_TRUE(phone.daemon.wait_log("Error opening file /sys/class/power_supply/battery/capacity"));
}

TEST_F(Commands, SizeCheckSendsTheSqueezedDfListing) {
    // Rows are joined by semicolons, with none after the last.
    const std::string expected =
        "Filesystem:Size:Used:Free:Blksize;"
        "/dev:415M:64K:415M:4096;"
        "/mnt/asec:415M:0K:415M:4096;"
        "/mnt/obb:415M:0K:415M:4096;"
        "/system:1.5G:1.1G:360M:4096;"
        "/data:11.6G:2.2G:9.4G:4096;"
        "/cache:806M:17M:789M:4096;"
        "/efs:20M:5M:15M:4096;"
        "/mnt/sdcard:11.6G:2.2G:9.4G:4096;"
        "/storage/extSdCard:14.8G:1.0G:13.8G:32768";
    EXPECT_EQ(phone.peer.request("AT+SIZECHECK=\r\n"), "AT+SIZECHECK=\r\n" + expected + kOk);
    // The logged length covers the listing alone, without the echo or the closing OK.
    EXPECT_TRUE(phone.daemon.wait_log("[dr_process_size_check] sizechecklen is :" + std::to_string(expected.size())));
    EXPECT_TRUE(phone.daemon.wait_log("shall's state is"));
}

TEST_F(Commands, SizeCheckWithoutFileSystemsSendsTheHeaderAlone) {
    phone.root.remove("df.table");
    // Text after the equals sign changes nothing but the echo.
    EXPECT_EQ(phone.peer.request("AT+SIZECHECK=ignored\r"), std::string("AT+SIZECHECK=ignored\r") +
                                                             "Filesystem:Size:Used:Free:Blksize" + kOk);
}

}  // namespace
