// The object-exchange relay: the listening socket "/data/.pcsync_stream", the
// monitor thread that accepts the companion server and relays its bytes, and
// the signals that wake and stop that server.
#pragma once

#include <atomic>

extern std::atomic<int> gPcsyncListenSocket;
extern std::atomic<int> gPcsyncClientSocket;
extern std::atomic<bool> gDisconnectForwarded;

int dr_pcsync_init();
int dr_pcsync_launch_monitor_thread();
void* __pcsync_monitor_thread(void* arg);
int dr_pcsync_send(const char* data, int length);

void dr_read_proc_comm(int pid, char* name);
int dr_find_pid_by_name(const char* name);
int dr_notify_duxel_start();
int dr_notify_duxel_stop();
