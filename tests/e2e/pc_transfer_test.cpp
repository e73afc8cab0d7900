// varn-pc sync as a transfer tool for whole folders, and one program at a
// time per phone: trees both ways with files already the same left out,
// names from the phone checked before they become local paths, a full disk
// that ends a get at once, a second program that waits its turn (or is
// refused) however it reaches the phone, and a phone still answering an
// interrupted request that is waited for rather than filled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "pc_phone.h"
#include "platform/unique_fd.h"

namespace {

using namespace pc_test;

time_t mtime_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// The files under `dir`, relative, with their contents.
std::map<std::string, std::string> tree_of(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = slurp(e.path().string());
    return files;
}

TEST(PcTransfer, FolderTreesGoBothWaysAndWhatIsTheSameIsLeftOut) {
    SimPhone phone;
    const std::string d = phone.dir() + "/";
    fs::create_directories(d + "album/sub/deeper");
    phone.write_file("album/a.bin", pattern(70000));
    phone.write_file("album/empty.txt", "");
    phone.write_file("album/sub/deeper/b.txt", "bee");
    const auto album = tree_of(d + "album");

    Outcome r = phone.pc("--json sync --put album");
    ASSERT_EQ(r.rc, 0) << r.err;
    Json step = json_of(r)["steps"][0];
    EXPECT_EQ(step["folder"], true) << r.out;
    EXPECT_EQ(step["files"], 3) << r.out;
    EXPECT_TRUE(tree_of(phone.root() + "/sdcard/album") == album);
    // The phone keeps each file's time, which tells the same file later.
    EXPECT_EQ(mtime_of(phone.root() + "/sdcard/album/a.bin"), mtime_of(d + "album/a.bin"));

    r = phone.pc("--json sync --skip-same --put album");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(json_of(r)["steps"][0]["files"], 0) << r.out;
    EXPECT_EQ(json_of(r)["steps"][0]["skipped"], 3) << r.out;
    // Changed here (the same size, another time): sent again, alone.
    phone.write_file("album/sub/deeper/b.txt", "BEE");
    r = phone.pc("--json sync --skip-same --put album");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(json_of(r)["steps"][0]["files"], 1) << r.out;
    EXPECT_EQ(phone.root_file("sdcard/album/sub/deeper/b.txt"), "BEE");

    // Back again: into a new folder; into the folder of that name, where
    // all is the same already; into a folder that exists, as NAME in it.
    r = phone.pc("sync --get album -o back");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(tree_of(d + "back") == tree_of(d + "album"));
    EXPECT_EQ(mtime_of(d + "back/a.bin"), mtime_of(phone.root() + "/sdcard/album/a.bin"));
    r = phone.pc("--json sync --skip-same --get album");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(json_of(r)["steps"][0]["skipped"], 3) << r.out;
    fs::create_directory(d + "into");
    r = phone.pc("sync --get album -o into --cd album --get a.bin -o into");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(tree_of(d + "into/album") == tree_of(d + "album"));
    EXPECT_TRUE(slurp(d + "into/a.bin") == pattern(70000));
    // A folder has no place on standard output.
    EXPECT_EQ(phone.pc("sync --get album -o -").rc, 2);
}

TEST(PcTransfer, NamesThePhoneListsAreCheckedBeforeTheyBecomePaths) {
    SimPhone phone;
    const std::string box = phone.root() + "/sdcard/box/";
    fs::create_directories(box);
    std::ofstream(box + "fine.txt") << "fine";
    std::ofstream(box + "bell\x07.txt") << "x";
    std::ofstream(box + "\x1b[2Jclear") << "x";
    Outcome r = phone.pc("sync --get box");
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_NE(r.err.find("2 name(s) the phone listed cannot be local file names"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("'\\x1b[2Jclear': holds a control character"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "escaped before the terminal";
    std::map<std::string, std::string> want{{"fine.txt", "fine"}};
    EXPECT_TRUE(tree_of(phone.dir() + "/box") == want);
    // The session was closed: the next request finds nothing to close.
    r = phone.pc("battery");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(PcTransfer, AFullDiskEndsTheGetAtItsFirstWrite) {
    SimPhone phone;
    phone.write_file("big.bin", pattern(40 << 20));
    fs::copy_file(phone.dir() + "/big.bin", phone.root() + "/sdcard/big.bin");
    Outcome r = phone.pc("sync --get big.bin -o /dev/full");
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write /dev/full: No space left on device"), std::string::npos) << r.err;
    // Given up in the middle: the server was told so.
    EXPECT_NE(phone.obex_log().find("Abort"), std::string::npos) << phone.obex_log();
    r = phone.pc("battery");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// The first program holds the phone in the middle of a get whose output (a
// FIFO the test opened and does not read yet) is full: it cannot finish
// until the test reads.
TEST(PcLock, ASecondProgramWaitsItsTurnOrIsRefusedWhicheverWayItComes) {
    SimPhone phone;
    const std::string body = pattern(2 << 20);
    phone.write_file("big.bin", body);
    fs::copy_file(phone.dir() + "/big.bin", phone.root() + "/sdcard/big.bin");
    const std::string fifo = phone.dir() + "/out.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    Running first = phone.start_pc({"sync", "--get", "big.bin", "-o", fifo}, Via::Sim);
    pollfd p{reader.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1) << slurp(first.err);
    ASSERT_TRUE(wait_until([&] { return slurp(first.err).find("OBEX session open") != std::string::npos; }, 10000ms));

    const std::string holder = "in use by pid " + std::to_string(first.pid) + " (varn-pc";
    for (Via via : {Via::Tcp, Via::Pty, Via::Sim}) {
        Outcome r = phone.pc("--no-wait battery", via);
        EXPECT_EQ(r.rc, 3) << r.err;
        EXPECT_NE(r.err.find(holder), std::string::npos) << r.err;
    }
    Running second = phone.start_pc({"battery"}, Via::Tcp);
    ASSERT_TRUE(wait_until([&] { return slurp(second.err).find("waiting for it") != std::string::npos; }, 10000ms))
        << slurp(second.err);
    // Now the first may go on; the second follows once it is done.
    fcntl(reader.get(), F_SETFL, 0);
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = read(reader.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    Outcome a = SimPhone::finish(first), b = SimPhone::finish(second);
    EXPECT_EQ(a.rc, 0) << a.err;
    EXPECT_TRUE(got == body) << got.size();
    EXPECT_EQ(b.rc, 0) << b.err;
    EXPECT_EQ(b.out, "Battery level 5 of 6, 4020 mV\n");
    EXPECT_EQ(b.err.find("closing that session"), std::string::npos) << b.err;
}

TEST(PcLock, AWaitIsBoundedByTheTimeOut) {
    SimPhone phone;
    // A lock held by a process of the test's own stands for a busy program.
    UniqueFd lock(open((phone.root() + "/sim.pc.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    pid_t child = fork();
    if (child == 0) {
        if (fcntl(lock.get(), F_SETLK, &fl) != 0) _exit(1);
        pause();
        _exit(0);
    }
    ASSERT_TRUE(wait_until([&] {
        struct flock probe = fl;
        return fcntl(lock.get(), F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    }, 5000ms));
    Outcome r = phone.pc("--timeout 1 battery", Via::Tcp);
    EXPECT_EQ(r.rc, 4) << r.err;
    EXPECT_NE(r.err.find("was still in use by pid " + std::to_string(child)), std::string::npos) << r.err;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    r = phone.pc("battery", Via::Tcp);
    EXPECT_EQ(r.rc, 0) << r.err;
}

TEST(PcRecovery, AnAnswerStillComingIsWaitedForNotFilled) {
    SimPhone phone;
    // With a screen lock the report asks the app: the phone takes seconds.
    ASSERT_EQ(phone.ctl("lock locked").rc, 0);
    Running run = phone.start_pc({"-v", "info"});
    ASSERT_TRUE(wait_until([&] { return slurp(run.err).find("PC -> AT+DEVCONINFO") != std::string::npos; }, 10000ms));
    kill(run.pid, SIGINT);
    Outcome cut = SimPhone::finish(run);
    ASSERT_EQ(cut.rc, 128 + SIGINT) << cut.err;
    Outcome r = phone.pc("battery");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "Battery level 5 of 6, 4020 mV\n");
    EXPECT_NE(r.err.find("the phone is still answering AT+DEVCONINFO (asked by an earlier program of pid " +
                         std::to_string(run.pid) + ")"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("filling"), std::string::npos) << r.err;
}

}  // namespace
