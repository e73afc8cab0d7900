// The link's descriptor as the monitor thread sees it: while the main thread
// reconnects again and again, a second thread sending to the PC must only
// ever find a connected descriptor (the thread sanitizer build checks it).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/dr_link.h"
#include "platform/phone_root.h"
#include "support/phone.h"

using namespace varn_test;

TEST(DrLink, SendsFromAnotherThreadWhileTheLinkReconnects) {
    PhoneRoot root;
    setenv("VARN_ROOT", root.path().c_str(), 1);
    ASSERT_EQ(phone_root_init(false), 0);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", root.at("data/.socket_stream").c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);

    std::thread(connect_dr_socket).detach();  // runs for the life of the process, as in the daemon
    std::atomic<bool> done{false};
    std::atomic<int> delivered{0};
    std::thread sender([&] {
        while (!done.load()) {
            if (write_dr_socket("x", 1) == 0) delivered.fetch_add(1);
        }
    });
    for (int round = 0; round < 200; ++round) {
        int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(conn, 0);
        close(conn);  // the daemon reconnects at once
    }
    done.store(true);
    close(listener);  // a send blocked on a connection never accepted fails now
    sender.join();
    EXPECT_GT(delivered.load(), 0);
}
