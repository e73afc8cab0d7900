// The data-router link: connect (and reconnect) to the peer, wait for input,
// route each chunk by the data path, and the one writer back to the PC.
#include "core/dr_link.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>


#include "core/at_command.h"
#include "core/intent.h"
#include "platform/bounded_buffer.h"
#include "platform/log.h"
#include "platform/phone_root.h"
#include "platform/signal_wait.h"
#include "platform/splice_pipe.h"
#include "platform/thread_safety.h"
#include "platform/unique_fd.h"
#include "relay/relay.h"
#include "platform/paths.h"

std::atomic<int32_t> gDataPath{DATA_PATH_DEFAULT};
std::atomic<int> gDrSocket{-1};

namespace {

// Held around every send on gDrSocket and around every write of it (its
// publishing and its close), so a send from the monitor thread never reaches
// a descriptor closed (and maybe reused).
Mutex g_dr_send_lock;

void close_dr_socket() {
    MutexLock hold(g_dr_send_lock);
    int fd = gDrSocket.exchange(-1);
    if (fd >= 0) close(fd);
}

int send_locked(const struct msghdr* msg) {
    MutexLock hold(g_dr_send_lock);
    int fd = gDrSocket.load();
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return sendmsg(fd, msg, MSG_EOR | MSG_NOSIGNAL) < 0 ? -1 : 0;
}

int report_send(int rc) {
    if (rc < 0) {
        int err = errno;
        LOGE("write_dr_socket\n");
        LOGE("send error%d\n", err);
        return -1;
    }
    return 0;
}

bool is_short_chunk(const char* p, int n) {
    return n == 1 || (n == 2 && (p[1] == '\r' || (p[0] == '\r' && p[1] == '\n')));
}

void refuse(const char* chunk, int n) {
    LOGD("NOT DEFINE\n");
    LOGD("Message:%.*s\n", dr_loggable_request_length(chunk, n), chunk);
    write_dr_socket("NA", 2);
}

}  // namespace

int write_dr_socket(const void* data, int length) {
    struct iovec iov = {const_cast<void*>(data), static_cast<size_t>(length)};
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    return report_send(send_locked(&msg));
}

int write_dr_socket2(const void* a, int a_len, const void* b, int b_len) {
    struct iovec iov[2] = {{const_cast<void*>(a), static_cast<size_t>(a_len)},
                           {const_cast<void*>(b), static_cast<size_t>(b_len)}};
    struct msghdr msg {};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    return report_send(send_locked(&msg));
}

int write_dr_socket_spliced(SplicePipe& pipe, int length, char* scratch) {
    int rc;
    {
        MutexLock hold(g_dr_send_lock);
        int fd = gDrSocket.load();
        bool unsent = false;
        if (fd < 0) {
            pipe.take(scratch, static_cast<size_t>(length));
            errno = EBADF;
            rc = -1;
        } else {
            rc = pipe.send_to(fd, static_cast<size_t>(length), scratch, unsent);
        }
    }
    return report_send(rc);
}

void dr_route_chunk(char* recv_buf, int n, char* cmd_buf) {
    // The path is read once and the chunk routed by that value: the monitor
    // thread may change it meanwhile, and its change counts from the next chunk.
    const int32_t path = gDataPath.load();
    // Before any line shows the chunk. The relay's chunks are OBEX, shown by
    // no line, and the stream of requests starts afresh after a session.
    const bool short_chunk = is_short_chunk(recv_buf, n);
    if (path == DATA_PATH_DUXEL) dr_secrets_reset();
    else dr_secrets_take_chunk(recv_buf, n, !short_chunk && dr_match_at_command(recv_buf, n) >= 0);
    if (short_chunk && path != DATA_PATH_DUXEL) {
        refuse(recv_buf, n);
        return;
    }
    int index = -1;
    int32_t route = path;
    if (path == DATA_PATH_DEFAULT) {
        route = dr_find_at_command(recv_buf, n, &index);
        // Not over a path the monitor thread has set since (a deferred start).
        int32_t expected = DATA_PATH_DEFAULT;
        gDataPath.compare_exchange_strong(expected, route);
    }

    switch (route) {
    case DATA_PATH_DR_DEVICE_MANAGER: {
        LOGD("Path set is DATA_PATH_DR_DEVICE_MANAGER\n");
        BoundedBuffer(cmd_buf, AT_BUFFER_SIZE).append_cut(recv_buf, static_cast<size_t>(n));
        if (recv_buf[n - 1] == 0x03) {
            LOGD("End\tof Text\treceived. Resetting\tcommand\tbuffer\n");
        } else if (n > AT_BUFFER_SIZE - 2) {
            LOGE("Strange\tAT sequence!!! Resetting command buffer\n");
        } else {
            LOGD("Message:%.*s\n", dr_loggable_request_length(cmd_buf, n), cmd_buf);
            dr_process_at_command(cmd_buf, n, index);
        }
        memset(cmd_buf, 0, AT_BUFFER_SIZE);
        int32_t expected = DATA_PATH_DR_DEVICE_MANAGER;
        gDataPath.compare_exchange_strong(expected, DATA_PATH_DEFAULT);
        break;
    }
    case DATA_PATH_DUXEL:
        dr_pcsync_send(recv_buf, n);
        break;
    default:
        if (n >= 3 && static_cast<unsigned char>(recv_buf[0]) == 0x81 && recv_buf[1] == 0x00 && recv_buf[2] == 0x03) {
            LOGD("dr_process_varn_app(0)");
            dr_process_varn_app(0);
        } else {
            refuse(recv_buf, n);
        }
        break;
    }
}

int connect_dr_socket() {
    static char recv_buf[AT_BUFFER_SIZE];
    static char cmd_buf[AT_BUFFER_SIZE];
    memset(recv_buf, 0, sizeof recv_buf);
    memset(cmd_buf, 0, sizeof cmd_buf);
    LOGD("%s\n", "connect_dr_socket");

    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    BoundedBuffer(addr.sun_path, sizeof addr.sun_path - 1).append_cut(phone_path(varn_paths::kDataRouterSocket));

    SplicePipe pipe;
    for (;;) {
        UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!sock) {
            LOGE("socket error:%d\n", errno);
            return -1;
        }
        if (connect(sock.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
            LOGE("connect error:%d\n", errno);
            perror("connect");
            sock.reset();
            sleep(1);
            continue;
        }
        // Published only once connected: the monitor thread sends on it.
        const int fd = sock.release();
        {
            MutexLock hold(g_dr_send_lock);
            gDrSocket.store(fd);
        }

        // One blocking call is both the wait and the receive. While a relay
        // runs and no byte of the PC's chunks needs to be seen, the chunk
        // goes into the pipe instead and on to the server from there.
        for (;;) {
            wait_readable_for_signals(fd);  // the path is read after any wait
            const bool spliced = gDataPath.load() == DATA_PATH_DUXEL && dr_pcsync_splice_wanted() && pipe.usable();
            ssize_t n = spliced ? pipe.fill(fd, sizeof recv_buf) : recv(fd, recv_buf, sizeof recv_buf, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0 && spliced && !pipe.usable()) continue;  // splice refused: received from now on
            LOGD("[DR->VARN]Received data notification\n");
            if (n <= 0) {  // the peer closed, or the connection failed
                LOGD("close DR connection\n");
                break;
            }
            if (spliced && dr_pcsync_send_spliced(pipe, static_cast<int>(n), recv_buf)) continue;
            if (spliced && !pipe.take(recv_buf, static_cast<size_t>(n))) break;
            dr_route_chunk(recv_buf, static_cast<int>(n), cmd_buf);
        }
        close_dr_socket();
    }
}
