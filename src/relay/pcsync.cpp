// The relay socket "/data/.pcsync_stream" and its monitor thread: the thread
// accepts the companion server "lqrduxel" once the PC has asked for a DUXEL
// connection, relays the server's bytes to the PC, and closes the connection
// down; dr_pcsync_send passes the PC's bytes the other way.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "core/at_command.h"
#include "core/dr_link.h"
#include "core/intent.h"
#include "platform/bounded_buffer.h"
#include "platform/log.h"
#include "platform/phone_root.h"
#include "platform/relay_socket.h"
#include "platform/sleep.h"
#include "platform/splice_pipe.h"
#include "platform/unique_fd.h"
#include "relay/relay.h"

std::atomic<int> gPcsyncListenSocket{-1};
std::atomic<int> gPcsyncClientSocket{-1};
std::atomic<bool> gDisconnectForwarded{false};

namespace {

pthread_t gPcsyncThread;

// Held around every send on gPcsyncClientSocket, around publishing and
// clearing it, and around every decision to wake the server or to end the
// wait for it, so the main thread never sends on a closed (maybe reused)
// descriptor and never wakes a server that a close-down then stops. The
// monitor thread reads its own connection without it.
std::mutex g_client_lock;

// Set (under the lock) from the moment a connection stops being relayed, or a
// wait for the server is given up, until the close-down has stopped the
// server: a DUXEL start arriving meanwhile is kept for the end of it.
bool g_closing = false;
// A DUXEL start that met a connection already ending or a close-down in
// progress: the server is woken once the close-down has stopped the old one.
// One sent to the server after a forwarded closing packet is only likely to
// be such a start: the server's next bytes show it was the session's data.
enum : int { WAKE_NONE, WAKE_LIKELY, WAKE_DUE };
std::atomic<int> g_wake_after_close{WAKE_NONE};

// How long a woken server has to connect before the link goes back to AT
// requests, and the pause after a failed accept.
constexpr long long kServerWaitMs = 10000;
constexpr long kAcceptRetryMs = 500;

// Monotonic deadline (ms) of the server being waited for; 0 when none is.
std::atomic<long long> g_wait_deadline_ms{0};
// Written by the main thread when it starts a wait, so the monitor thread,
// asleep in poll, takes the new deadline at once.
int g_wait_event = -1;

long long monotonic_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The PC's packets that end a DUXEL connection once the server answers them.
bool is_closing_packet(const unsigned char* p, int n) {
    return (n == 3 && p[0] == 0x81 && p[1] == 0x00 && p[2] == 0x03) || (n == 6 && p[0] == 0x7E) ||
           (n == 4 && p[0] == 0x41);
}

// The server must run as the daemon's own user (or root): any other local
// process able to reach the socket is not the companion server.
bool peer_allowed(int fd, long& uid) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        uid = -1;
        return false;
    }
    uid = static_cast<long>(cred.uid);
    return cred.uid == geteuid() || cred.uid == 0;
}

void start_server_wait() {
    g_wait_deadline_ms.store(monotonic_ms() + kServerWaitMs);
    if (g_wait_event >= 0) {
        uint64_t one = 1;
        if (write(g_wait_event, &one, sizeof one) < 0) {
            // The counter is saturated: the monitor thread has a wake-up pending anyway.
        }
    }
}

// The connection (if any) stops being relayed: it is forgotten under the
// lock before the path goes back to default, so no request can find the
// default path while the old connection is still there to be sent to. A
// send of the main thread blocked on it is woken first (it holds the lock).
// Called with the lock not held; does nothing the second time.
void end_relaying(int fd) {
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    std::lock_guard<std::mutex> hold(g_client_lock);
    if (g_closing) return;
    gPcsyncClientSocket.store(-1);
    g_closing = true;
    g_wait_deadline_ms.store(0);
    if (g_wake_after_close.load() == WAKE_NONE) gDataPath.store(DATA_PATH_DEFAULT);
}

void close_down(UniqueFd& conn);

// The server has not connected in time: back to AT requests, the server stopped.
void expire_server_wait(long long deadline) {
    {
        std::lock_guard<std::mutex> hold(g_client_lock);
        if (!g_wait_deadline_ms.compare_exchange_strong(deadline, 0)) return;  // a new wait began
        if (gDataPath.load() != DATA_PATH_DUXEL || gPcsyncClientSocket.load() != -1 || g_closing) return;
        g_closing = true;
        if (g_wake_after_close.load() == WAKE_NONE) gDataPath.store(DATA_PATH_DEFAULT);
    }
    LOGE("DUXEL server did not connect within %lld seconds\n", kServerWaitMs / 1000);
    UniqueFd none;
    close_down(none);
}

// Waits for a server connection and accepts it; -1 (errno set) when accepting fails.
int wait_for_server() {
    int listen_fd = gPcsyncListenSocket.load();
    for (;;) {
        long long deadline = g_wait_deadline_ms.load();
        int timeout = -1;
        if (deadline != 0) {
            long long left = deadline - monotonic_ms();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        if (g_wait_event < 0 && (timeout < 0 || timeout > 250)) timeout = 250;
        struct pollfd fds[2] = {{listen_fd, POLLIN, 0}, {g_wait_event, POLLIN, 0}};
        int ready = poll(fds, g_wait_event >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR) break;  // let accept report it
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            uint64_t count;
            if (read(g_wait_event, &count, sizeof count) < 0) {
                // Nothing pending after all.
            }
        }
        if (ready > 0 && fds[0].revents) break;
        if (deadline != 0 && monotonic_ms() >= deadline) expire_server_wait(deadline);
    }
    return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Server to PC, chunk by chunk, until the connection ends. One blocking
// call is both the wait and the receive. When no debug line is written, no
// byte of a chunk needs to be seen but those of a three-byte one (which may
// be the answer that ends the relay): the chunks go through the pipe.
void relay_to_pc(int fd, SplicePipe& pipe) {
    static char buf[4096];  // the monitor thread's own
    for (;;) {
        bool spliced = !varn_log_enabled(VARN_LOG_DEBUG) && pipe.usable();
        ssize_t n = spliced ? pipe.fill(fd, sizeof buf) : recv(fd, buf, sizeof buf, 0);
        // A signal landing on this thread (a broadcast child's SIGCHLD) is
        // no reason to break the PC's connection.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0 && spliced && !pipe.usable()) continue;  // splice refused: received from now on
        LOGD("***Received data notification(DUXEL->VARN)***\n");
        if (n <= 0) {
            LOGD("closed DUXEL Connection\n");
            return;
        }
        // The bytes come out of the pipe for the closing test, or when the
        // debug lines came on meanwhile (the message line shows them).
        if (spliced && (n == 3 || varn_log_enabled(VARN_LOG_DEBUG))) {
            if (!pipe.take(buf, static_cast<size_t>(n))) return;
            spliced = false;
        }
        const unsigned char* b = reinterpret_cast<const unsigned char*>(buf);
        if (n == 3) {
            LOGD("against 0x81 00 03, received %d bytes\n", 3);
            LOGD("against 0x81 00 03, message:%x %x %x\n", b[0], b[1], b[2]);
            if (b[0] == 0xA0 && b[1] == 0x00 && b[2] == 0x03 && gDisconnectForwarded.load()) {
                end_relaying(fd);
                LOGD("DUXEL socket closeing and path changed to\tdefault\n");
                gDisconnectForwarded.store(false);
                return;
            }
        }
        // The server answered after a DUXEL start sent to it: that start was
        // the session's data, not a new session.
        int likely = WAKE_LIKELY;
        g_wake_after_close.compare_exchange_strong(likely, WAKE_NONE);
        LOGD("(DUXEL->VARN)received %d bytes\n", static_cast<int>(n));
        if (spliced) {
            write_dr_socket_spliced(pipe, static_cast<int>(n), buf);
            continue;
        }
        LOGD("(DUXEL->VARN)message:%.*s\n", static_cast<int>(n), buf);
        write_dr_socket(buf, static_cast<int>(n));
    }
}

// Wakes the server; on failure the link goes back to AT requests rather
// than wait for ever. The wait for the server is armed by the caller.
int wake_server() {
    LOGD("Sending Notification to pc-sync\n");
    if (dr_notify_duxel_start() != -1) return 1;
    g_wait_deadline_ms.store(0);
    gDataPath.store(DATA_PATH_DEFAULT);
    LOGE("DUXEL server not woken, path changed to default\n");
    return 0;
}

void close_down(UniqueFd& conn) {
    end_relaying(conn.get());
    LOGD("%s\n", "close_client_sock");
    if (conn.valid() && conn.reset() != 0) LOGE("close error%d\n", errno);
    dr_notify_duxel_stop();
    dr_process_varn_app(0);
    LOGD("path changed to default\n");
    bool wake;
    {
        std::lock_guard<std::mutex> hold(g_client_lock);
        g_closing = false;
        wake = g_wake_after_close.exchange(WAKE_NONE) != WAKE_NONE;
        if (wake) {
            gDataPath.store(DATA_PATH_DUXEL);
            start_server_wait();
        }
    }
    if (wake) wake_server();
}

}  // namespace

int dr_pcsync_init() {
    gPcsyncClientSocket.store(-1);
    gPcsyncListenSocket.store(-1);
    LOGD("%s\n", "dr_pcsync_init");
    // A socket that init made for the relay takes the place of binding one.
    if (int handed = take_relay_socket(); handed != RELAY_SOCKET_BIND_OWN) {
        if (handed < 0) {
            LOGE("sock create error\n");
            return -1;
        }
        if (listen(handed, 1) != 0) {
            close(handed);
            LOGE("listen error\n");
            return -1;
        }
        gPcsyncListenSocket.store(handed);
        return 0;
    }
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

void* __pcsync_monitor_thread(void*) {
    LOGD("%s\n", "__pcsync_monitor_thread");
    SplicePipe pipe;
    for (;;) {
        LOGD("Waiting for DUXEL connection\n");
        UniqueFd conn(wait_for_server());
        if (!conn) {
            int err = errno;
            LOGE("%s\n", "__pcsync_monitor_thread");
            LOGE("accept error %d \n", err);
            gDataPath.store(DATA_PATH_DEFAULT);
            // A passing failure (a server gone before it was taken, no
            // descriptor left) must not end relaying for the daemon's life.
            sleep_whole_ms(kAcceptRetryMs);
            continue;
        }
        long uid = -1;
        if (!peer_allowed(conn.get(), uid)) {
            conn.reset();
            LOGE("%s\n", "__pcsync_monitor_thread");
            LOGE("connection refused: uid %ld is not the companion server's\n", uid);
            continue;
        }
        if (gDataPath.load() != DATA_PATH_DUXEL) {
            conn.reset();
            LOGE("%s\n", "__pcsync_monitor_thread");
            LOGE("connection established when duxelstar is not recieved !\n");
            continue;
        }
        {
            // Published only now: until the connection is taken for
            // relaying the main thread sees no server at all. A closing
            // packet of an earlier connection says nothing about this one.
            std::lock_guard<std::mutex> hold(g_client_lock);
            g_wait_deadline_ms.store(0);
            gDisconnectForwarded.store(false);
            g_wake_after_close.store(WAKE_NONE);
            gPcsyncClientSocket.store(conn.get());
        }
        LOGD("establish DUXEL connection\n");
        relay_to_pc(conn.get(), pipe);
        close_down(conn);
    }
    return nullptr;
}

int dr_pcsync_launch_monitor_thread() {
    LOGD("%s\n", "dr_pcsync_launch_monitor_thread");
    g_wait_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // without it the thread looks every 250 ms
    return pthread_create(&gPcsyncThread, nullptr, __pcsync_monitor_thread, nullptr) == 0 ? 0 : -1;
}

bool dr_pcsync_splice_wanted() { return gPcsyncClientSocket.load() != -1 && !gDisconnectForwarded.load(); }

bool dr_pcsync_send_spliced(SplicePipe& pipe, int length, char* scratch) {
    // A possible closing packet, and after a forwarded one a possible DUXEL
    // start, must be seen.
    if (length == 3 || length == 4 || length == 6) return false;
    std::unique_lock<std::mutex> hold(g_client_lock);
    int fd = gPcsyncClientSocket.load();
    if (fd == -1 || gDisconnectForwarded.load() || gDataPath.load() != DATA_PATH_DUXEL) return false;
    LOGD("Sending data to PC-sync: Len = [%d]\n", length);
    LOGD("Sending data to pc-sync socket\n");
    bool unsent = false;
    if (pipe.send_to(fd, static_cast<size_t>(length), scratch, unsent) != 0) {
        int err = errno;
        // The connection is ending: a DUXEL start is kept as a wake-up.
        if (unsent && dr_is_duxelstart(scratch, length)) g_wake_after_close.store(WAKE_DUE);
        hold.unlock();
        errno = err;
        perror("send to pcsync failed: ");
    }
    return true;
}

int dr_pcsync_send(const char* data, int length) {
    LOGD("Sending data to PC-sync: Len = [%d]\n", length);
    if (!data || length <= 0) return 0;

    std::unique_lock<std::mutex> hold(g_client_lock);
    int fd = gPcsyncClientSocket.load();
    bool start = dr_is_duxelstart(data, length) != 0;
    if (fd == -1) {
        if (!start) {
            hold.unlock();
            LOGE("unexpect command\n");
            return 1;
        }
        // The path may have gone back to default since the loop read it.
        gDataPath.store(DATA_PATH_DUXEL);
        if (g_closing) {
            // The old server is being stopped: it is woken once that is done.
            g_wake_after_close.store(WAKE_DUE);
            hold.unlock();
            LOGD("Sending Notification to pc-sync\n");
            return 1;
        }
        start_server_wait();
        hold.unlock();
        return wake_server();
    }

    LOGD("Sending data to pc-sync socket\n");
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    // A DUXEL start after a forwarded closing packet asks for the next
    // session: should this one end, the server is woken again.
    if (start && gDisconnectForwarded.load()) g_wake_after_close.store(WAKE_LIKELY);
    if (is_closing_packet(bytes, length)) gDisconnectForwarded.store(true);
    // One send; it is completed only when a signal cut it short part way.
    size_t done = 0;
    while (done < static_cast<size_t>(length)) {
        ssize_t sent = send(fd, data + done, static_cast<size_t>(length) - done, MSG_EOR | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) {
            int err = errno;
            // The connection is ending: a DUXEL start is kept as a wake-up
            // for when it has been closed down.
            if (start) g_wake_after_close.store(WAKE_DUE);
            hold.unlock();
            errno = err;
            perror("send to pcsync failed: ");
            return 0;
        }
        done += static_cast<size_t>(sent);
    }
    return 1;
}
