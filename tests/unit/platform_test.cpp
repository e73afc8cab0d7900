// The bounded buffer, the log formatter, the property store and the phone root.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/bounded_buffer.h"
#include "platform/phone_root.h"
#include "platform/properties.h"
#include "support/phone.h"

namespace {

TEST(BoundedBuffer, AppendIsAllOrNothing) {
    char buf[8];
    BoundedBuffer out(buf);
    out.append("1234").append("56789");
    EXPECT_EQ(out.size(), 4u);
    EXPECT_TRUE(out.overflowed());
    out.append_cut("abcdef");
    EXPECT_EQ(std::string(buf, out.size()), "1234abcd");
    EXPECT_STREQ(out.terminate(), "1234abc");  // the last byte gives way to the NUL
}

TEST(BoundedBuffer, FormatCovers) {
    char buf[128];
    struct Case {
        std::string got, want;
    };
    auto f = [&](auto... args) {
        BoundedBuffer out(buf);
        out.format(args...);
        return std::string(out.data(), out.size());
    };
    std::vector<Case> cases = {
        {f("%d|%5d|%-4d|%05d", -12, 42, 7, -3), "-12|   42|7   |-0003"},
        {f("%x %X %02x %u", 255u, 171u, 5u, 4000000000u), "ff AB 05 4000000000"},
        {f("%s|%.3s|%.*s|%c", "abc", "abcdef", 2, "xyz", 'Q'), "abc|abc|xy|Q"},
        {f("%ld %lld %zu %%", -5L, 1LL << 40, static_cast<size_t>(9)), "-5 1099511627776 9 %"},
        {f("%hhd %hd", 300, 70000), "44 4464"},
        // size_t and ptrdiff_t are narrower than intmax_t on 32-bit ARM: each is read at its width.
        {f("%zd|%td|%jd|%ju|%zu|%d", static_cast<ssize_t>(-3), static_cast<ptrdiff_t>(-4), static_cast<intmax_t>(-5),
           static_cast<uintmax_t>(1) << 40, static_cast<size_t>(7), 42),
         "-3|-4|-5|1099511627776|7|42"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    char small[5];
    BoundedBuffer cut(small);
    cut.format("%s", "overlong");
    EXPECT_EQ(std::string(small, cut.size()), "overl");
}

class PropertyStore : public testing::Test {
protected:
    void SetUp() override {
        setenv("VARN_ROOT", root.path().c_str(), 1);
        ASSERT_EQ(phone_root_init(false), 0);
    }
    varn_test::PhoneRoot root;
};

TEST_F(PropertyStore, GetSetAndDefaults) {
    char v[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_get("ro.product.model", v, "none"), 4);
    EXPECT_STREQ(v, "none");
    EXPECT_EQ(property_get("ro.product.model", v, nullptr), 0);
    EXPECT_EQ(property_set("ro.product.model", "QRT-A100"), 0);
    EXPECT_EQ(property_set("sys.boot_completed", "1"), 0);
    EXPECT_EQ(property_set("ro.product.model", "QRT-B200"), 0);
    EXPECT_EQ(property_get("ro.product.model", v, "none"), 8);
    EXPECT_STREQ(v, "QRT-B200");
    EXPECT_EQ(root.read("properties"), "ro.product.model=QRT-B200\nsys.boot_completed=1\n");
    // Comments are not properties; an empty value reads as unset.
    root.write("properties", "#a.b=1\na.b.c=\nx=1");
    EXPECT_EQ(property_get("a.b", v, "d"), 1);
    EXPECT_EQ(property_get("a.b.c", v, "d"), 1);
    EXPECT_EQ(property_get("x", v, ""), 1);
}

TEST_F(PropertyStore, RefusesOverlongValuesAndKeys) {
    EXPECT_EQ(property_set("k", std::string(91, 'v').c_str()), 0);
    EXPECT_EQ(property_set("k", std::string(92, 'v').c_str()), -1);
    EXPECT_EQ(property_set(std::string(32, 'k').c_str(), "v"), -1);
    EXPECT_EQ(property_set("k", "two\nlines"), -1);
    char v[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_get("k", v, ""), 91);
}

TEST_F(PropertyStore, ConcurrentWritersLoseNothing) {
    constexpr int kProcs = 4, kKeys = 25;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int k = 0; k < kKeys; ++k)
                if (property_set(("p" + std::to_string(p) + ".k" + std::to_string(k)).c_str(), "v") != 0) _exit(1);
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_EQ(st, 0);
    }
    char v[PROPERTY_VALUE_MAX];
    for (int p = 0; p < kProcs; ++p)
        for (int k = 0; k < kKeys; ++k)
            EXPECT_EQ(property_get(("p" + std::to_string(p) + ".k" + std::to_string(k)).c_str(), v, ""), 1);
}

TEST_F(PropertyStore, PhonePathsStayUnderTheRoot) {
    EXPECT_EQ(std::string(phone_path("/data/.socket_stream")), root.path() + "/data/.socket_stream");
    EXPECT_EQ(std::string(phone_path("system/bin/sh")), "system/bin/sh");
}

}  // namespace
