// The process and sleep calls of platform/process.h: the C library's, the
// same on the handset and on the host.
#include "platform/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

pid_t process_fork_shell(const char*) { return fork(); }
int process_signal(pid_t pid, int signo) { return kill(pid, signo); }
pid_t process_wait(pid_t pid, int* status, int options) { return waitpid(pid, status, options); }
int process_sleep(struct timespec* left) { return nanosleep(left, left); }
FILE* process_popen(const char* command, const char* mode) { return popen(command, mode); }
int process_pclose(FILE* stream) { return pclose(stream); }
