// The calls by which the daemon starts, signals and waits for other
// processes, runs "df", and sleeps. They are the C library's own on the
// handset and on the host (platform/process.cpp); the fuzzers link stand-ins
// in their place (fuzz/support/fuzz_process.cpp) that start nothing and do
// not wait, so the daemon's code is the same in every build.
#pragma once

#include <stdio.h>
#include <sys/types.h>
#include <time.h>

// fork(2), for a child that is to run `command_line` with the shell (named
// so that a stand-in knows what the child would do).
pid_t process_fork_shell(const char* command_line);
// kill(2).
int process_signal(pid_t pid, int signo);
// waitpid(2).
pid_t process_wait(pid_t pid, int* status, int options);
// nanosleep(2) of `left`, which receives the time not slept.
int process_sleep(struct timespec* left);
// popen(3) and pclose(3).
FILE* process_popen(const char* command, const char* mode);
int process_pclose(FILE* stream);
