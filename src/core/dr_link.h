// The connection to the data-router peer on "/data/.socket_stream", which
// carries the PC's bytes, and the routing of each received chunk.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

enum : int32_t {
    DATA_PATH_DEFAULT = -1,
    DATA_PATH_DR_DEVICE_MANAGER = 0,
    DATA_PATH_DUXEL = 1,
};

extern std::atomic<int32_t> gDataPath;
extern std::atomic<int> gDrSocket;

int connect_dr_socket();
// One send of `length` bytes to the PC; 0 when it succeeded, -1 otherwise.
int write_dr_socket(const void* data, int length);
// One send of two pieces, back to back (the ERROR framing).
int write_dr_socket2(const void* a, int a_len, const void* b, int b_len);
class SplicePipe;
// write_dr_socket for a chunk held in `pipe` (scratch: 4096 bytes, where
// the bytes go should they have to come back out of the pipe).
int write_dr_socket_spliced(SplicePipe& pipe, int length, char* scratch);
// Routes one received chunk by the data path (the body of the input loop).
void dr_route_chunk(char* recv_buf, int n, char* cmd_buf);
