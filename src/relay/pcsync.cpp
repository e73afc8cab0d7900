// Relay socket and monitor thread.
#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/dr_link.h"
#include "platform/bounded_buffer.h"
#include "platform/log.h"
#include "platform/phone_root.h"
#include "relay/relay.h"

std::atomic<int> gPcsyncListenSocket{-1};
std::atomic<int> gPcsyncClientSocket{-1};
std::atomic<bool> gDisconnectForwarded{false};

namespace {
pthread_t gPcsyncThread;
}

int dr_pcsync_init() {
    gPcsyncClientSocket.store(-1);
    gPcsyncListenSocket.store(-1);
    LOGD("%s\n", "dr_pcsync_init");
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOGE("sock create error\n");
        return -1;
    }
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    PhonePath path = phone_path("/data/.pcsync_stream");
    BoundedBuffer(addr.sun_path, sizeof addr.sun_path - 1).append_cut(path);
    unlink(path);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        LOGE("bind error\n");
        close(fd);
        return -1;
    }
    if (listen(fd, 1) != 0) {
        close(fd);
        LOGE("listen error\n");
        return -1;
    }
    gPcsyncListenSocket.store(fd);
    return 0;
}

// Placeholder until the relay lands: refuses every server connection.
void* __pcsync_monitor_thread(void*) {
    LOGD("%s\n", "__pcsync_monitor_thread");
    for (;;) {
        int fd = accept4(gPcsyncListenSocket.load(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            sleep(1);
            continue;
        }
        close(fd);
    }
    return nullptr;
}

int dr_pcsync_launch_monitor_thread() {
    LOGD("%s\n", "dr_pcsync_launch_monitor_thread");
    return pthread_create(&gPcsyncThread, nullptr, __pcsync_monitor_thread, nullptr) == 0 ? 0 : -1;
}

int dr_pcsync_send(const char*, int length) {
    LOGD("Sending data to PC-sync: Len = [%d]\n", length);
    return 0;
}
