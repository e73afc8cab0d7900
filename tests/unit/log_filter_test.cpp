// The run-time filter of the daemon's log by the property "log.tag.Varn",
// and the ids a line carries (kept per thread, renewed after a fork).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/phone_root.h"
#include "support/phone.h"
#include "platform/paths.h"

namespace {

using namespace std::chrono_literals;

// Gives each test a phone root of its own with the log pointed at it. The level is refreshed only
// periodically, so a test changes the store through store(), which returns after the wait;
// checking straight after a bare write could still see the former level.
class LogFilter : public testing::Test {
protected:
    void SetUp() override {
        // VARN_ROOT is set before phone_root_init, so the initialisation runs with this test's
        // directory in the environment rather than one left by an earlier test.
        setenv("VARN_ROOT", root.path().c_str(), 1);
        ASSERT_EQ(phone_root_init(false), 0);
    }
    // Sets the store's content and waits out the filter's refresh period.
    void store(const std::string& content) {
        root.write(varn_paths::rel::kPropertyStore, content);
        std::this_thread::sleep_for(250ms);
    }
    varn_test::PhoneRoot root;
};

TEST_F(LogFilter, LevelLetterSetsTheLowestPriorityLogged) {
    // The three flags are the expected answers for debug, info and error. Warning is not asked
    // about, so the W and E rows expect the same answers.
    struct Case {
        std::string store;
        bool debug, info, error;
    };
    // The rows also fix the parsing: a last line without a newline counts, a lower-case letter
    // works, the key must match whole (neither Varnd nor Varn.x will do), and an empty or longer
    // value filters nothing.
    const std::vector<Case> cases = {
        {"", true, true, true},
        {"log.tag.Varn=\n", true, true, true},
        {"a=1\nlog.tag.Varn=D\n", true, true, true},
        {"log.tag.Varn=I\n", false, true, true},
        {"log.tag.Varn=W", false, false, true},
        {"x=y\nlog.tag.Varn=E\nz=1\n", false, false, true},
        {"log.tag.Varn=e\n", false, false, true},
        {"log.tag.Varn=S\n", false, false, false},
        {"log.tag.Varn=ERROR\n", true, true, true},     // no level: everything
        {"#log.tag.Varn=E\n", true, true, true},        // a comment
        {"log.tag.Varnd=E\nlog.tag.Varn.x=E\n", true, true, true},
        {"log.tag.Varn=E\nlog.tag.Varn=D\n", false, false, true},  // the first line wins
    };
    for (const auto& c : cases) {
        store(c.store);
        SCOPED_TRACE(varn_test::escape(c.store));
        EXPECT_EQ(varn_log_enabled(VARN_LOG_DEBUG), c.debug);
        EXPECT_EQ(varn_log_enabled(VARN_LOG_INFO), c.info);
        EXPECT_EQ(varn_log_enabled(VARN_LOG_ERROR), c.error);
    }
    // The last row left the level at E, so debug being enabled here shows that removing the store
    // drops the old level rather than keeping it.
    root.remove(varn_paths::rel::kPropertyStore);
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(varn_log_enabled(VARN_LOG_DEBUG)) << "no store: everything is logged";
}

TEST_F(LogFilter, FilteredLinesAreNotWritten) {
    std::string path = root.at("stderr.txt");
    // The saved copy brings the real stderr back, so the test's own messages do not end up in the
    // captured file.
    int saved = dup(STDERR_FILENO);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    store("log.tag.Varn=E\n");
    dup2(fd, STDERR_FILENO);
    LOGD("debug line %d\n", 1);
    LOGE("error line %d\n", 2);
    dup2(saved, STDERR_FILENO);
    store("log.tag.Varn=D\n");
    // The descriptor is reused, not reopened: the file offset is shared by its duplicates, so the
    // third line follows the second, and O_TRUNC does not wipe what was captured before.
    dup2(fd, STDERR_FILENO);
    LOGD("debug line %d\n", 3);
    dup2(saved, STDERR_FILENO);
    close(fd);
    close(saved);
    std::string text = root.read("stderr.txt");
    EXPECT_EQ(text.find("debug line 1"), std::string::npos) << text;
    // The tag is padded to eight columns, which is why four spaces stand between Varn and the
    // colon.
    EXPECT_NE(text.find(" E Varn    : error line 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" D Varn    : debug line 3\n"), std::string::npos) << text;
}

// "MM-DD HH:MM:SS.mmm  PID  TID D Varn    : " -> the PID and TID of every line holding `text`.
std::vector<std::pair<int, int>> ids_of(const std::string& log, const std::string& text) {
    std::vector<std::pair<int, int>> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) == std::string::npos) continue;
        // The date and time take 18 characters: 5 for the date, a space and 12 for the time. What
        // follows starts with the two ids, and reading by words skips their padding. A matching
        // line shorter than 18 characters would make substr throw.
        std::istringstream words(line.substr(18));
        int pid = 0, tid = 0;
        words >> pid >> tid;
        out.emplace_back(pid, tid);
    }
    return out;
}

TEST_F(LogFilter, LinesCarryTheirOwnProcessAndThreadIds) {
    log_init();
    std::string path = root.at("ids.txt");
    int saved = dup(STDERR_FILENO);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    dup2(fd, STDERR_FILENO);
    // Logging before the thread and the fork lets the main thread's ids be remembered first; a
    // stale copy would then show up in the child's line.
    LOGD("parent line\n");
    int worker_tid = 0;
    // Joining at once makes worker_tid safe to read and leaves no second thread running at the
    // fork.
    std::thread([&] {
        worker_tid = static_cast<int>(syscall(SYS_gettid));
        LOGD("thread line\n");
    }).join();
    // The child inherits the redirected stderr and its offset, so its line is added to the same
    // file. The parent waits for it before logging again.
    pid_t child = fork();
    if (child == 0) {
        LOGD("child line\n");
        _exit(0);
    }
    int st = 0;
    waitpid(child, &st, 0);
    LOGD("parent again\n");
    dup2(saved, STDERR_FILENO);
    close(fd);
    close(saved);
    std::string text = root.read("ids.txt");
    const int me = getpid();
    using Ids = std::vector<std::pair<int, int>>;
    // On Linux the first thread of a process has the process id as its thread id, so both numbers
    // are equal for the parent and for the forked child; only the worker differs.
    EXPECT_EQ(ids_of(text, "parent line"), (Ids{{me, me}})) << text;
    EXPECT_EQ(ids_of(text, "thread line"), (Ids{{me, worker_tid}})) << text;
    EXPECT_EQ(ids_of(text, "child line"), (Ids{{child, child}})) << text;
    EXPECT_EQ(ids_of(text, "parent again"), (Ids{{me, me}})) << text;
}

}  // namespace
