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


#include "core/at_command.h"
#include "core/dr_link.h"
#include "core/intent.h"
#include "platform/bounded_buffer.h"
#include "platform/log.h"
#include "platform/phone_root.h"
#include "platform/relay_socket.h"
#include "platform/sleep.h"
#include "platform/splice_pipe.h"
#include "platform/thread_safety.h"
#include "platform/unique_fd.h"
#include "relay/relay.h"
#include "platform/paths.h"

std::atomic<int> gPcsyncListenSocket{-1};
std::atomic<int> gPcsyncClientSocket{-1};
std::atomic<bool> gDisconnectForwarded{false};

namespace {

// What the two threads share about the relay, besides the globals above.
// `lock` is held around every send on gPcsyncClientSocket, around every
// write of it (publish_client), and around every decision to wake the server
// or to end the wait for it, so the main thread never sends on a closed
// (maybe reused) descriptor and never wakes a server that a close-down then
// stops. The monitor thread reads its own connection without it.
struct RelayShared {
    Mutex lock;
    // From the moment a connection stops being relayed, or a wait for the
    // server is given up, until the close-down has stopped the server.
    bool closing GUARDED_BY(lock) = false;
    // A DUXEL start that reached no server: it arrived during a close-down,
    // its send met the connection being shut down, or it crossed the
    // server's answer to a closing packet (below). The server is woken once
    // the close-down has stopped the old one. A start the server took as
    // data, or one lost by a session that went on, starts nothing later.
    bool start_due GUARDED_BY(lock) = false;
    // A DUXEL start sent to the server after a forwarded closing packet: if
    // the server's very next chunk is the answer that ends the relay, the
    // start crossed it and reached no server; any other chunk, or any other
    // end of the relay, shows it was the session's data.
    std::atomic<bool> start_crossing{false};
    // Monotonic deadline (ms) of the server being waited for; 0 when none is.
    long long wait_deadline_ms GUARDED_BY(lock) = 0;
    // Set by the monitor thread just before it shuts the connection down (a
    // send of the main thread blocked on it is woken so), cleared when the
    // next connection is taken: a send failing meanwhile met the close-down.
    std::atomic<bool> shutting_down{false};
    // Written by the main thread when it starts a wait, so the monitor
    // thread, asleep in poll, takes the new deadline at once. Made before
    // the thread starts and never changed after.
    int wait_event = -1;
    pthread_t thread{};
};
RelayShared g_relay;

// How long a woken server has to connect before the link goes back to AT
// requests, and the pause after a failed accept.
constexpr long long kServerWaitMs = 10000;
constexpr long kAcceptRetryMs = 500;

long long monotonic_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The one writer of gPcsyncClientSocket.
void publish_client(int fd) REQUIRES(g_relay.lock) { gPcsyncClientSocket.store(fd); }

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

void start_server_wait() REQUIRES(g_relay.lock) {
    g_relay.wait_deadline_ms = monotonic_ms() + kServerWaitMs;
    if (g_relay.wait_event >= 0) {
        uint64_t one = 1;
        if (write(g_relay.wait_event, &one, sizeof one) < 0) {
            // The counter is saturated: the monitor thread has a wake-up pending anyway.
        }
    }
}

// The connection (if any) stops being relayed: it is forgotten under the
// lock before the path goes back to default, so no request can find the
// default path while the old connection is still there to be sent to. A
// send of the main thread blocked on it is woken first (it holds the lock).
// Does nothing the second time. `answered`: the server answered a
// forwarded closing packet.
void end_relaying(int fd, bool answered) EXCLUDES(g_relay.lock) {
    if (fd >= 0) {
        g_relay.shutting_down.store(true);
        shutdown(fd, SHUT_RDWR);
    }
    MutexLock hold(g_relay.lock);
    if (g_relay.closing) return;
    publish_client(-1);
    g_relay.closing = true;
    g_relay.wait_deadline_ms = 0;
    if (g_relay.start_crossing.exchange(false) && answered) g_relay.start_due = true;
    if (!g_relay.start_due) gDataPath.store(DATA_PATH_DEFAULT);
}

void close_down(UniqueFd& conn) EXCLUDES(g_relay.lock);

// The server has not connected in time: back to AT requests, the server stopped.
void expire_server_wait(long long deadline) EXCLUDES(g_relay.lock) {
    {
        MutexLock hold(g_relay.lock);
        if (g_relay.wait_deadline_ms != deadline) return;  // a new wait began
        g_relay.wait_deadline_ms = 0;
        if (gDataPath.load() != DATA_PATH_DUXEL || gPcsyncClientSocket.load() != -1 || g_relay.closing) return;
        g_relay.closing = true;
        if (!g_relay.start_due) gDataPath.store(DATA_PATH_DEFAULT);
    }
    LOGE("DUXEL server did not connect within %lld seconds\n", kServerWaitMs / 1000);
    UniqueFd none;
    close_down(none);
}

long long wait_deadline() EXCLUDES(g_relay.lock) {
    MutexLock hold(g_relay.lock);
    return g_relay.wait_deadline_ms;
}

// Waits for a server connection and accepts it; -1 (errno set) when accepting fails.
int wait_for_server() {
    const int listen_fd = gPcsyncListenSocket.load();
    const int event = g_relay.wait_event;
    for (;;) {
        long long deadline = wait_deadline();
        int timeout = -1;
        if (deadline != 0) {
            long long left = deadline - monotonic_ms();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        if (event < 0 && (timeout < 0 || timeout > 250)) timeout = 250;
        struct pollfd fds[2] = {{listen_fd, POLLIN, 0}, {event, POLLIN, 0}};
        int ready = poll(fds, event >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR) break;  // let accept report it
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            uint64_t count;
            if (read(event, &count, sizeof count) < 0) {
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
                end_relaying(fd, true);
                LOGD("DUXEL socket closeing and path changed to\tdefault\n");
                gDisconnectForwarded.store(false);
                return;
            }
        }
        g_relay.start_crossing.store(false);  // a start sent before this was the session's data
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
int wake_server() EXCLUDES(g_relay.lock) {
    LOGD("Sending Notification to pc-sync\n");
    if (dr_notify_duxel_start() != -1) return 1;
    {
        MutexLock hold(g_relay.lock);
        g_relay.wait_deadline_ms = 0;
    }
    gDataPath.store(DATA_PATH_DEFAULT);
    LOGE("DUXEL server not woken, path changed to default\n");
    return 0;
}

void close_down(UniqueFd& conn) EXCLUDES(g_relay.lock) {
    end_relaying(conn.get(), false);
    LOGD("%s\n", "close_client_sock");
    if (conn.valid() && conn.reset() != 0) LOGE("close error%d\n", errno);
    dr_notify_duxel_stop();
    dr_process_varn_app(0);
    LOGD("path changed to default\n");
    bool wake;
    {
        MutexLock hold(g_relay.lock);
        g_relay.closing = false;
        wake = g_relay.start_due;
        g_relay.start_due = false;
        if (wake) {
            gDataPath.store(DATA_PATH_DUXEL);
            start_server_wait();
        }
    }
    if (wake) wake_server();
}

// Takes an accepted connection for relaying. Published only now: until then
// the main thread sees no server at all. A closing packet or a pending start
// of an earlier connection says nothing about this one.
void take_connection(int fd) EXCLUDES(g_relay.lock) {
    MutexLock hold(g_relay.lock);
    g_relay.wait_deadline_ms = 0;
    g_relay.start_due = false;
    g_relay.shutting_down.store(false);
    g_relay.start_crossing.store(false);
    gDisconnectForwarded.store(false);
    publish_client(fd);
}

}  // namespace

int dr_pcsync_init() {
    {
        MutexLock hold(g_relay.lock);
        publish_client(-1);
    }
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
    PhonePath path = phone_path(varn_paths::kRelaySocket);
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
        take_connection(conn.get());
        LOGD("establish DUXEL connection\n");
        relay_to_pc(conn.get(), pipe);
        close_down(conn);
    }
    return nullptr;
}

int dr_pcsync_launch_monitor_thread() {
    LOGD("%s\n", "dr_pcsync_launch_monitor_thread");
    // Without the event the thread looks every 250 ms.
    if (g_relay.wait_event < 0) g_relay.wait_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return pthread_create(&g_relay.thread, nullptr, __pcsync_monitor_thread, nullptr) == 0 ? 0 : -1;
}

bool dr_pcsync_splice_wanted() { return gPcsyncClientSocket.load() != -1 && !gDisconnectForwarded.load(); }

bool dr_pcsync_send_spliced(SplicePipe& pipe, int length, char* scratch) {
    // A possible closing packet, and after a forwarded one any chunk, must be seen.
    if (length == 3 || length == 4 || length == 6) return false;
    MutexLock hold(g_relay.lock);
    int fd = gPcsyncClientSocket.load();
    if (fd == -1 || gDisconnectForwarded.load() || gDataPath.load() != DATA_PATH_DUXEL) return false;
    LOGD("Sending data to PC-sync: Len = [%d]\n", length);
    LOGD("Sending data to pc-sync socket\n");
    bool unsent = false;
    if (pipe.send_to(fd, static_cast<size_t>(length), scratch, unsent) != 0) {
        int err = errno;
        // A DUXEL start that met the close-down is kept for its end.
        if (unsent && dr_is_duxelstart(scratch, length) && g_relay.shutting_down.load()) g_relay.start_due = true;
        hold.unlock();
        errno = err;
        perror("send to pcsync failed: ");
    }
    return true;
}

int dr_pcsync_send(const char* data, int length) {
    LOGD("Sending data to PC-sync: Len = [%d]\n", length);
    if (!data || length <= 0) return 0;

    MutexLock hold(g_relay.lock);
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
        if (g_relay.closing) {
            // The old server is being stopped: it is woken once that is done.
            g_relay.start_due = true;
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
    if (start && gDisconnectForwarded.load()) g_relay.start_crossing.store(true);
    if (is_closing_packet(bytes, length)) gDisconnectForwarded.store(true);
    // One send; it is completed only when a signal cut it short part way.
    size_t done = 0;
    while (done < static_cast<size_t>(length)) {
        ssize_t sent = send(fd, data + done, static_cast<size_t>(length) - done, MSG_EOR | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) {
            int err = errno;
            // A DUXEL start that met the close-down is kept for its end; one
            // lost while the session goes on is lost with the session's data.
            if (start && g_relay.shutting_down.load()) g_relay.start_due = true;
            hold.unlock();
            errno = err;
            perror("send to pcsync failed: ");
            return 0;
        }
        done += static_cast<size_t>(sent);
    }
    return 1;
}
