// am: the phone's activity manager and the companion apps behind it.
//
//   am broadcast -a ACTION [EXTRAS...]
//   am start [-a ACTION] [-n COMPONENT] [EXTRAS...]
//
// Every call is appended to "<root>/am.journal" as one line
// "<ms since the epoch> <uid> <arguments>". The status broadcasts are answered
// from the scenario in the phone's properties (sim.app.lock, sim.app.limit,
// sim.app.svcifpgm, sim.app.delay_ms): the app writes its status file complete
// in one step (temporary file, rename), without a line end. Like the phone's
// own activity manager, the command then takes its time (sim.app.run_ms,
// default 2500 ms), so the daemon's two seconds run out first; it ends when
// the shell that ran it is killed. A delayed answer is written by a detached
// process that outlives the command, as an app's receiver would. A
// misbehaving app is played by the answers "<fifo>", "<dir>",
// "<symlink:TARGET>" and "<hardlink:TARGET>", which leave that node in place
// of the file.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/phone_root.h"
#include "platform/properties.h"
#include "platform/unique_fd.h"
#include "varn_version.h"

namespace {

constexpr char kAppFolder[] = "/data/data/com.qel.android.Varn/";
constexpr long kDefaultRunMs = 2500;

struct StatusAnswer {
    const char* action;
    const char* property;
    const char* file;
};

constexpr StatusAnswer kAnswers[] = {
    {"com.intent.action.VARN_GET_LOCK_STATUS", "sim.app.lock", "varn_lock_status.dat"},
    {"com.intent.action.VARN_GET_EAS_STATUS", "sim.app.limit", "varn_limit_status.dat"},
    {"com.intent.action.SVC_IF_PGM", "sim.app.svcifpgm", "svc_if_pgm.dat"},
};

long long now_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(long ms) {
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

long property_ms(const char* key, long fallback) {
    char value[PROPERTY_VALUE_MAX];
    if (property_get(key, value, nullptr) == 0) return fallback;
    char* end = nullptr;
    long ms = strtol(value, &end, 10);
    return (end == value || *end != '\0' || ms < 0) ? fallback : ms;
}

bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

void journal(int argc, char** argv) {
    std::string line = std::to_string(now_ms()) + " " + std::to_string(getuid());
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    line += "\n";
    UniqueFd fd(open(phone_path("/am.journal"), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    // One write: lines of calls running side by side never mix.
    if (!fd || write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        fprintf(stderr, "am: cannot append to the journal: %s\n", strerror(errno));
}

// What a misbehaving app may leave in place of its status file: the answer
// "<fifo>", "<dir>", "<symlink:TARGET>" or "<hardlink:TARGET>" puts that
// node there instead.
bool plant(const std::string& tmp, const std::string& content) {
    if (content == "<fifo>") return mkfifo(tmp.c_str(), 0644) == 0;
    if (content == "<dir>") return mkdir(tmp.c_str(), 0755) == 0;
    const std::string link = "<symlink:";
    if (content.rfind(link, 0) == 0 && content.back() == '>')
        return symlink(content.substr(link.size(), content.size() - link.size() - 1).c_str(), tmp.c_str()) == 0;
    const std::string hard = "<hardlink:";
    if (content.rfind(hard, 0) == 0 && content.back() == '>')
        return ::link(content.substr(hard.size(), content.size() - hard.size() - 1).c_str(), tmp.c_str()) == 0;
    UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd && write_all(fd.get(), content) && fd.reset() == 0;
}

// Complete content in one step: a reader sees the old file or the new one.
void write_status(const char* file, const std::string& content) {
    std::string path = std::string(phone_path(kAppFolder)) + file;
    std::string tmp = std::string(phone_path(kAppFolder)) + "." + file + "." + std::to_string(getpid()) + ".tmp";
    bool ok = plant(tmp, content) && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        fprintf(stderr, "am: cannot write %s: %s\n", path.c_str(), strerror(errno));
        unlink(tmp.c_str());
    }
}

// The answer after `delay_ms`, from a process of its own session that the
// kill of this command does not reach.
void answer_later(const char* file, const std::string& content, long delay_ms) {
    pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "am: fork: %s\n", strerror(errno));
        return;
    }
    if (child == 0) {
        setsid();
        if (fork() == 0) {
            int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null_fd >= 0) {
                dup2(null_fd, STDIN_FILENO);
                dup2(null_fd, STDOUT_FILENO);
                dup2(null_fd, STDERR_FILENO);
            }
            sleep_ms(delay_ms);
            write_status(file, content);
        }
        _exit(0);
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void answer(const char* action) {
    for (const StatusAnswer& a : kAnswers) {
        if (strcmp(action, a.action) != 0) continue;
        char value[PROPERTY_VALUE_MAX];
        if (property_get(a.property, value, nullptr) == 0) return;  // this app does not answer
        std::string content = strcmp(value, "<empty>") == 0 ? "" : value;
        long delay_ms = property_ms("sim.app.delay_ms", 0);
        if (delay_ms > 0)
            answer_later(a.file, content, delay_ms);
        else
            write_status(a.file, content);
        return;
    }
}

constexpr char kUsage[] =
    "usage: am broadcast -a ACTION [EXTRAS...]\n"
    "       am start [-a ACTION] [-n COMPONENT] [EXTRAS...]\n"
    "\n"
    "The simulated phone's activity manager and the companion apps behind it. Every call is\n"
    "appended to am.journal in the phone root (VARN_ROOT); the status broadcasts are answered\n"
    "from the properties sim.app.lock, sim.app.limit and sim.app.svcifpgm (sim.app.delay_ms,\n"
    "sim.app.run_ms set the timing).\n"
    "\n"
    "  -h, --help   print this help and exit\n"
    "  --version    print the version and exit\n";

bool is_help(const char* word) { return strcmp(word, "-h") == 0 || strcmp(word, "--help") == 0; }

}  // namespace

int main(int argc, char** argv) {
    // --help and --version in the first two words (before or after the command).
    for (int i = 1; i < argc && i <= 2; ++i) {
        if (is_help(argv[i])) {
            fputs(kUsage, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("am %s\n", VARN_VERSION);
            return 0;
        }
    }
    if (argc < 2) {
        fprintf(stderr, "am: a command is needed\n%s", kUsage);
        return 2;
    }
    if (strcmp(argv[1], "broadcast") != 0 && strcmp(argv[1], "start") != 0) {
        fprintf(stderr, "am: unknown command '%s'\nTry 'am --help' for more information.\n", argv[1]);
        return 2;
    }

    // The command ends with the shell that runs it, as when the daemon kills it.
    pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) return 0;

    if (phone_root_init(false) != 0) return 2;
    journal(argc, argv);

    const char* action = "";
    for (int i = 2; i + 1 < argc; ++i)
        if (strcmp(argv[i], "-a") == 0) action = argv[i + 1];
    if (strcmp(argv[1], "broadcast") == 0) {
        printf("Broadcasting: Intent { act=%s flg=0x400000 }\n", action);
        fflush(stdout);
        answer(action);
        sleep_ms(property_ms("sim.app.run_ms", kDefaultRunMs));
        printf("Broadcast completed: result=0\n");
    } else if (strcmp(argv[1], "start") == 0) {
        printf("Starting: Intent { act=%s }\n", action);
        fflush(stdout);
        sleep_ms(property_ms("sim.app.run_ms", kDefaultRunMs));
    }
    return 0;
}
