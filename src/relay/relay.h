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
// Whether the data-router loop may take the PC's next chunk into a pipe: a
// server is connected and no closing packet has been forwarded.
bool dr_pcsync_splice_wanted();
class SplicePipe;
// dr_pcsync_send for a chunk held in `pipe`, with the same log lines; false
// when its bytes must be seen (the loop then takes them out of the pipe into
// `scratch` and routes them as any chunk).
bool dr_pcsync_send_spliced(SplicePipe& pipe, int length, char* scratch);

void dr_read_proc_comm(int pid, char* name);
int dr_find_pid_by_name(const char* name);
int dr_notify_duxel_start();
int dr_notify_duxel_stop();
