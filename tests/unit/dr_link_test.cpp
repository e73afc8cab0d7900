// The link's descriptor as the monitor thread sees it: while the main thread
// reconnects again and again, a second thread sending to the PC must only
// ever find a connected descriptor (the thread sanitizer build checks it).
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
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
    std::string error;
    UniqueFd listener = varn_peer::listen_local(varn_peer::socket_path(root.path()), error);
    ASSERT_TRUE(listener) << error;

    std::thread(connect_dr_socket).detach();  // runs for the life of the process, as in the daemon
    std::atomic<bool> done{false};
    std::atomic<int> delivered{0};
    std::thread sender([&] {
        while (!done.load()) {
            if (write_dr_socket("x", 1) == 0) delivered.fetch_add(1);
        }
    });
    // Every connection is closed only once a byte of the sender has come
    // through it: each close meets the sender in the middle of its sends.
    for (int round = 0; round < 200; ++round) {
        UniqueFd conn = varn_peer::accept_within(listener.get(), scaled(10000ms));
        ASSERT_TRUE(conn) << "round " << round << ": the link did not come back";
        char byte = 0;
        pollfd p{conn.get(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, static_cast<int>(scaled(10000ms).count())), 1) << "round " << round;
        ASSERT_EQ(recv(conn.get(), &byte, 1, 0), 1) << "round " << round;
        EXPECT_EQ(byte, 'x');
    }
    done.store(true);
    listener.reset();  // a send blocked on a connection never accepted fails now
    sender.join();
    EXPECT_GE(delivered.load(), 200);
}
