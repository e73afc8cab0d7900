// The monitor thread survives a failing accept: it logs, sets the path back
// to AT requests, pauses and accepts again.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/dr_link.h"
#include "relay/relay.h"
#include "support/phone.h"
#include "platform/paths.h"

using namespace varn_test;

TEST(MonitorThread, KeepsAcceptingAfterAcceptFails) {
    PhoneRoot root;
    std::string path = root.at(varn_paths::rel::kRelaySocket);
    // Bound but not yet listening: every accept fails (EINVAL).
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    gPcsyncListenSocket.store(fd);
    gDataPath.store(DATA_PATH_DUXEL);
    ASSERT_EQ(dr_pcsync_launch_monitor_thread(), 0);
    EXPECT_TRUE(wait_until([] { return gDataPath.load() == DATA_PATH_DEFAULT; }, 3000ms));
    std::this_thread::sleep_for(1200ms);  // a few failed rounds

    // Now the socket listens: the thread takes the next connection (and,
    // with no DUXEL start, closes it at once).
    ASSERT_EQ(listen(fd, 1), 0);
    int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    pollfd pfd{client, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    char c;
    EXPECT_EQ(recv(client, &c, 1, 0), 0);  // closed by the thread: it is alive
    close(client);
    EXPECT_EQ(gPcsyncClientSocket.load(), -1);
}
