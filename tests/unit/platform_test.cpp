// The bounded buffer, the log formatter, the property store and the phone root.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/bounded_buffer.h"
#include "platform/phone_root.h"
#include "platform/properties.h"
#include "platform/safe_file.h"
#include "support/phone.h"
#include "platform/paths.h"

namespace {

// These tests check a fixed-size text buffer with its printf-like formatter, then a text property
// store, guarded file opens and path mapping. The buffer tests need only stack arrays, while the
// rest use a fixture that points VARN_ROOT at its own PhoneRoot directory and then initialises the
// phone root, in that order. Store tests plant or read the raw file through the root and go
// through property_set and property_get for the behaviour under test. Many also compare the bytes,
// mode or inode on disk, so a correct return value with a wrong side effect still fails.
TEST(BoundedBuffer, AppendIsAllOrNothing) {
    char buf[8];
    BoundedBuffer out(buf);
    // "1234" leaves 4 of the 8 bytes free, so the 5-byte "56789" adds nothing at all and only sets
    // the overflow mark.
    out.append("1234").append("56789");
    EXPECT_EQ(out.size(), 4u);
    EXPECT_TRUE(out.overflowed());
    // The overflow mark does not block later writes: the 4 free bytes take "abcd" and the buffer
    // is then full, with no room for a NUL.
    out.append_cut("abcdef");
    EXPECT_EQ(std::string(buf, out.size()), "1234abcd");
    EXPECT_STREQ(out.terminate(), "1234abc");  // the last byte gives way to the NUL
}

TEST(BoundedBuffer, FormatCovers) {
    char buf[128];
    struct Case {
        std::string got, want;
    };
    // Each call starts a new BoundedBuffer over the same array, so the result must be copied into
    // a string before the next call overwrites it.
    auto f = [&](auto... args) {
        BoundedBuffer out(buf);
        out.format(args...);
        return std::string(out.data(), out.size());
    };
    // The %hhd and %hd rows expect the argument to be narrowed: 300 - 256 = 44 and 70000 - 65536 =
    // 4464. In the last row the closing %d shows that the earlier arguments were consumed at the
    // right width, as a misread one would shift it.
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
    // Unlike append, format keeps what fits: all five bytes are text and none is a NUL, so the
    // result must be read by size.
    BoundedBuffer cut(small);
    cut.format("%s", "overlong");
    EXPECT_EQ(std::string(small, cut.size()), "overl");
}

class PropertyStore : public testing::Test {
protected:
    void SetUp() override {
        // The variable has to be set before phone_root_init runs, or the store calls would not
        // land in this test's directory.
        setenv("VARN_ROOT", root.path().c_str(), 1);
        ASSERT_EQ(phone_root_init(false), 0);
    }
    varn_test::PhoneRoot root;
};

TEST_F(PropertyStore, GetSetAndDefaults) {
    char v[PROPERTY_VALUE_MAX];
    // The result is the length of what was copied, here the default's 4 bytes; a null default
    // gives 0.
    EXPECT_EQ(property_get("ro.product.model", v, "none"), 4);
    EXPECT_STREQ(v, "none");
    EXPECT_EQ(property_get("ro.product.model", v, nullptr), 0);
    EXPECT_EQ(property_set("ro.product.model", "QRT-A100"), 0);
    EXPECT_EQ(property_set("sys.boot_completed", "1"), 0);
    // Setting the key again rewrites its line in place, which is why the model still comes first
    // in the file below.
    EXPECT_EQ(property_set("ro.product.model", "QRT-B200"), 0);
    EXPECT_EQ(property_get("ro.product.model", v, "none"), 8);
    EXPECT_STREQ(v, "QRT-B200");
    EXPECT_EQ(root.read(varn_paths::rel::kPropertyStore), "ro.product.model=QRT-B200\nsys.boot_completed=1\n");
    // Comments are not properties; an empty value reads as unset.
    root.write(varn_paths::rel::kPropertyStore, "#a.b=1\na.b.c=\nx=1");
    // The 1 is the length of the default "d": "a.b" must match neither the commented line nor the
    // longer key "a.b.c".
    EXPECT_EQ(property_get("a.b", v, "d"), 1);
    EXPECT_EQ(property_get("a.b.c", v, "d"), 1);
    // With an empty default, the 1 can only come from the file, so a last line without a newline
    // counts.
    EXPECT_EQ(property_get("x", v, ""), 1);
}

TEST_F(PropertyStore, RefusesOverlongValuesAndKeys) {
    // 91 bytes plus the NUL is the longest value accepted. A 32-byte key is refused, as is a
    // newline, which would split the value into a second line of the store.
    EXPECT_EQ(property_set("k", std::string(91, 'v').c_str()), 0);
    EXPECT_EQ(property_set("k", std::string(92, 'v').c_str()), -1);
    EXPECT_EQ(property_set(std::string(32, 'k').c_str(), "v"), -1);
    EXPECT_EQ(property_set("k", "two\nlines"), -1);
    char v[PROPERTY_VALUE_MAX];
    // The refused calls must leave the earlier 91-byte value in place.
    EXPECT_EQ(property_get("k", v, ""), 91);
}

TEST_F(PropertyStore, ConcurrentWritersLoseNothing) {
    constexpr int kProcs = 4, kKeys = 25;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        // Separate processes are used because the store must be guarded between programs, not just
        // threads. If two writers read the same old store, the later rewrite would drop the
        // other's key; all 4 * 25 = 100 keys must survive.
        pid_t pid = fork();
        if (pid == 0) {
            for (int k = 0; k < kKeys; ++k)
                if (property_set(("p" + std::to_string(p) + ".k" + std::to_string(k)).c_str(), "v") != 0) _exit(1);
            // _exit skips destructors and exit handlers, so a child never tears down the fixture
            // its parent is still using.
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int st = 0;
        waitpid(pid, &st, 0);
        // A zero status means a normal exit with code 0; a failed set or a fatal signal both make
        // it non-zero.
        EXPECT_EQ(st, 0);
    }
    char v[PROPERTY_VALUE_MAX];
    for (int p = 0; p < kProcs; ++p)
        for (int k = 0; k < kKeys; ++k)
            EXPECT_EQ(property_get(("p" + std::to_string(p) + ".k" + std::to_string(k)).c_str(), v, ""), 1);
}

// A set replaces the first line of its key and copies every other byte.
struct SetCase {
    const char* name;
    std::string before;
    std::string after;  // after setting key=v
};

// GoogleTest finds this by argument lookup and prints the short name instead of dumping the
// struct.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class PropertyRewrite : public PropertyStore, public testing::WithParamInterface<SetCase> {};

TEST_P(PropertyRewrite, ReplacesTheFirstLineOfTheKeyOnly) {
    const SetCase& c = GetParam();
    root.write(varn_paths::rel::kPropertyStore, c.before);
    ASSERT_EQ(property_set("key", "v"), 0);
    EXPECT_EQ(root.read(varn_paths::rel::kPropertyStore), c.after);
    char v[PROPERTY_VALUE_MAX];
    // With two lines for the key, the get must also take the first one; otherwise "FirstOfTwo"
    // would read "2".
    EXPECT_EQ(property_get("key", v, "unset"), 1);
    EXPECT_STREQ(v, "v");
}

const std::string kLongA(5000, 'a'), kLongB(9000, 'b');

// In "KeyAcrossABlockEdge" the first line takes 4093 + 1 bytes, so "key=" covers offsets 4094 to
// 4097 and straddles 4096. The binary case passes an explicit length of 12, since its embedded
// zero would otherwise end the string early.
INSTANTIATE_TEST_SUITE_P(
    Cases, PropertyRewrite,
    testing::Values(SetCase{"Empty", "", "key=v\n"}, SetCase{"Middle", "a=1\nkey=old\nb=2\n", "a=1\nkey=v\nb=2\n"},
                    SetCase{"LastWithoutLineEnd", "a=1\nkey=old", "a=1\nkey=v\n"},
                    SetCase{"AddedAfterAnUnendedLine", "a=1", "a=1\nkey=v\n"},
                    SetCase{"FirstOfTwo", "key=1\nkey=2\n", "key=v\nkey=2\n"},
                    SetCase{"LookAlikes", "k\nke\nkey\nkeyx=1\nxkey=1\n#key=1\nkey=\n",
                            "k\nke\nkey\nkeyx=1\nxkey=1\n#key=1\nkey=v\n"},
                    SetCase{"StartOfTheKeyAtTheEnd", "a=1\nke", "a=1\nke\nkey=v\n"},
                    SetCase{"KeyAcrossABlockEdge", std::string(4093, 'a') + "\nkey=old\nz=1",
                            std::string(4093, 'a') + "\nkey=v\nz=1"},
                    SetCase{"LongLinesAround", kLongA + "\nkey=" + kLongB + "\n" + kLongB,
                            kLongA + "\nkey=v\n" + kLongB},
                    SetCase{"BinaryBytesKept", std::string("a=\0\xff\r\nkey=1\n", 12), std::string("a=\0\xff\r\nkey=v\n", 12)}),
    [](const testing::TestParamInfo<SetCase>& info) { return std::string(info.param.name); });

TEST_F(PropertyStore, LargeStoreIsRewrittenWholeWithItsMode) {
    std::string store;
    // Lines from p.1000 on are 48 bytes each, so p.3000 starts at byte 46890 + 2000 * 48 = 142890,
    // deep inside the file.
    for (int i = 0; store.size() < 200 * 1024; ++i) store += "p." + std::to_string(i) + "=" + std::string(40, 'x') + "\n";
    store += "last=1";
    root.write(varn_paths::rel::kPropertyStore, store, 0640);
    ASSERT_EQ(property_set("p.3000", "changed"), 0);
    ASSERT_EQ(property_set("new.key", "added"), 0);
    std::string want = store;
    std::string old_line = "p.3000=" + std::string(40, 'x') + "\n";
    // Searching with the newline in front ties the match to a line start, and the + 1 keeps that
    // newline.
    want.replace(want.find("\n" + old_line) + 1, old_line.size(), "p.3000=changed\n");
    // The store ended in "last=1" without a newline, so the added key must first close that line.
    want += "\nnew.key=added\n";
    EXPECT_TRUE(root.read(varn_paths::rel::kPropertyStore) == want) << "store of " << root.read(varn_paths::rel::kPropertyStore).size() << " bytes, want "
                                                 << want.size();
    struct stat st {};
    ASSERT_EQ(stat(root.at(varn_paths::rel::kPropertyStore).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    char v[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_get("last", v, ""), 1);  // far beyond the first 64 KiB
    EXPECT_EQ(property_get("p.3000", v, ""), 7);
    EXPECT_FALSE(root.exists(".properties.tmp"));
}

// A store of absurd size (here a sparse file: a 1 GiB hole behind a real
// line) is no store: a get finds nothing in it, a set fails and leaves it
// exactly as it was, never copied out densely.
TEST_F(PropertyStore, SparseStorePastASaneSizeIsRefusedAndLeftAlone) {
    root.write(varn_paths::rel::kPropertyStore, "sys.boot_completed=1\n", 0644);
    // Growing the file by truncate adds a hole without writing data, so the first line stays
    // intact and would be found if the size were not checked.
    ASSERT_EQ(truncate(root.at(varn_paths::rel::kPropertyStore).c_str(), off_t{1} << 30), 0);
    struct stat before {};
    ASSERT_EQ(stat(root.at(varn_paths::rel::kPropertyStore).c_str(), &before), 0);
    char v[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_get("sys.boot_completed", v, "none"), 4);
    EXPECT_STREQ(v, "none");
    EXPECT_EQ(property_set("dev.varnsupport", "TRUE"), -1);
    struct stat after {};
    ASSERT_EQ(stat(root.at(varn_paths::rel::kPropertyStore).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the store was replaced";
    EXPECT_EQ(after.st_size, before.st_size);
    // An unchanged block count shows the hole was not filled in, which an equal size alone would
    // not.
    EXPECT_EQ(after.st_blocks, before.st_blocks);
    EXPECT_FALSE(root.exists(".properties.tmp"));
}

// What another program may leave at the store's or the lock's name.
enum class Planted { kLinkToSecret, kDanglingLink, kFifo, kDirectory };

struct PlantCase {
    const char* name;
    const char* at;  // varn_paths::rel::kPropertyStore or varn_paths::rel::kPropertyLock
    Planted what;
};

void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }

class PropertyPlant : public PropertyStore, public testing::WithParamInterface<PlantCase> {};

TEST_P(PropertyPlant, IsNeitherFollowedNorReplaced) {
    const PlantCase& c = GetParam();
    root.write(varn_paths::rel::kPropertyStore, "a=1\n");
    // The secret is written as a valid property line, so following the link would make the get
    // return "secret" with length 6 instead of the default's 5.
    root.write("secret", "root.only=secret\n", 0600);
    root.remove(c.at);
    std::string at = root.at(c.at);
    switch (c.what) {
    case Planted::kLinkToSecret: root.symlink(root.at("secret"), c.at); break;
    // An open with O_CREAT that followed this link would create etc/created, which is checked at
    // the end.
    case Planted::kDanglingLink: root.symlink(root.at("etc/created"), c.at); break;
    case Planted::kFifo: ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); break;
    case Planted::kDirectory: root.mkdirs(c.at); break;
    }
    struct stat before {};
    // lstat describes the planted entry itself; stat would follow the links and fail on the
    // dangling one.
    ASSERT_EQ(lstat(at.c_str(), &before), 0);

    EXPECT_EQ(property_set("b", "2"), -1);
    char v[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_get("root.only", v, "unset"), 5);  // the secret is never read as the store
    EXPECT_STREQ(v, "unset");

    struct stat after {};
    ASSERT_EQ(lstat(at.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(root.read("secret"), "root.only=secret\n");
    EXPECT_FALSE(root.exists("etc/created"));
    EXPECT_FALSE(root.exists(".properties.tmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PropertyPlant,
    testing::Values(PlantCase{"StoreLinkToSecret", varn_paths::rel::kPropertyStore, Planted::kLinkToSecret},
                    PlantCase{"StoreDanglingLink", varn_paths::rel::kPropertyStore, Planted::kDanglingLink},
                    PlantCase{"StoreFifo", varn_paths::rel::kPropertyStore, Planted::kFifo},
                    PlantCase{"StoreDirectory", varn_paths::rel::kPropertyStore, Planted::kDirectory},
                    PlantCase{"LockLinkToSecret", varn_paths::rel::kPropertyLock, Planted::kLinkToSecret},
                    PlantCase{"LockDanglingLink", varn_paths::rel::kPropertyLock, Planted::kDanglingLink},
                    PlantCase{"LockFifo", varn_paths::rel::kPropertyLock, Planted::kFifo},
                    PlantCase{"LockDirectory", varn_paths::rel::kPropertyLock, Planted::kDirectory}),
    [](const testing::TestParamInfo<PlantCase>& info) { return std::string(info.param.name); });

TEST_F(PropertyStore, OnlyRegularFilesOpen) {
    root.write("file", "x");
    root.symlink(root.at("file"), "link");
    ASSERT_EQ(mkfifo(root.at("fifo").c_str(), 0644), 0);
    root.mkdirs("dir");
    EXPECT_TRUE(open_regular(root.at("file").c_str(), O_RDONLY));
    struct Refused {
        const char* name;
        int err;
    };
    for (const Refused& r : {Refused{"link", ELOOP}, Refused{"fifo", EINVAL}, Refused{"dir", EISDIR}}) {
        // Clearing errno keeps a value left by the previous round from passing as this one's
        // reason.
        errno = 0;
        EXPECT_FALSE(open_regular(root.at(r.name).c_str(), O_RDONLY)) << r.name;
        EXPECT_EQ(errno, r.err) << r.name;
    }
    // The unchecked open never blocks either; a pread then refuses what is no file.
    char byte;
    // A plain read-only open of a FIFO waits for a writer, and there is none here, so a blocking
    // open would hang the test.
    UniqueFd fifo = open_unfollowed(root.at("fifo").c_str(), O_RDONLY);
    ASSERT_TRUE(fifo);
    EXPECT_EQ(pread(fifo.get(), &byte, 1, 0), -1);
    EXPECT_EQ(errno, ESPIPE);
    UniqueFd dir = open_unfollowed(root.at("dir").c_str(), O_RDONLY);
    ASSERT_TRUE(dir);
    EXPECT_EQ(pread(dir.get(), &byte, 1, 0), -1);
    EXPECT_EQ(errno, EISDIR);
}

TEST_F(PropertyStore, PhonePathsStayUnderTheRoot) {
    // The absolute socket path gains the root as a prefix, while the path from rel comes back
    // unchanged.
    EXPECT_EQ(std::string(phone_path(varn_paths::kDataRouterSocket)), root.path() + varn_paths::kDataRouterSocket);
    EXPECT_EQ(std::string(phone_path(varn_paths::rel::kShell)), varn_paths::rel::kShell);
}

}  // namespace
