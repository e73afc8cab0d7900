// The pairing's persisted half: the 20-byte real key in the companion app's
// folder, and the random bytes of the fake key and the challenge.
#pragma once

#include <stddef.h>

constexpr int REAL_KEY_SIZE = 20;

// Replaces "realkey.key" atomically with the 20 bytes, mode 0600 (a temporary
// file in the same folder, synced, then renamed over it; a symbolic link in
// its place is replaced, never followed). 0 on success, -1 otherwise (the
// old file, if any, is left as it was).
int dr_store_real_key(const unsigned char (&key)[REAL_KEY_SIZE]);
// Reads up to 20 bytes of the real key into `key` (zero-filled first; a short
// file leaves zero bytes). 1 when the file opened, 0 when it did not (missing,
// unreadable, or not a regular file: a symbolic link, a FIFO, a directory).
int dr_load_real_key(unsigned char (&key)[REAL_KEY_SIZE]);
// Fills `out` from the kernel's random source; false when it cannot.
bool dr_random_bytes(unsigned char* out, size_t n);
