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
// the shell that ran it is killed. A delayed answer is written by the
// phone's receivers process (`am receivers`), outside the command's process
// tree, as an app's receiver would. A
// misbehaving app is played by the answers "<fifo>", "<dir>",
// "<symlink:TARGET>" and "<hardlink:TARGET>", which leave that node in place
// of the file.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/phone_root.h"
#include "platform/properties.h"
#include "platform/unique_fd.h"
#include "varn_version.h"
#include "platform/paths.h"

namespace {

constexpr char kAppFolder[] = "/data/data/com.qel.android.Varn/";
constexpr long kDefaultRunMs = 2500;

struct StatusAnswer {
    const char* action;
    const char* property;
    const char* file;
};

constexpr StatusAnswer kAnswers[] = {
    {"com.intent.action.VARN_GET_LOCK_STATUS", "sim.app.lock", varn_paths::file_name(varn_paths::kLockStatusFile)},
    {"com.intent.action.VARN_GET_EAS_STATUS", "sim.app.limit", varn_paths::file_name(varn_paths::kLimitStatusFile)},
    {"com.intent.action.SVC_IF_PGM", "sim.app.svcifpgm", varn_paths::file_name(varn_paths::kSvcStatusFile)},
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
    UniqueFd fd(open(phone_path(varn_paths::kAmJournal), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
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

// Where the companion apps' receivers wait for answers they give later: a
// process of the phone (`am receivers`), never a child of this command,
// which the daemon ends with everything it started.
constexpr char kReceiversSocket[] = "/data/.app_receivers";  // no longer than the daemon's own socket paths

// The answer after `delay_ms`, handed to the receivers. Without them (a phone
// that runs none) a detached child of this command writes it, if it is let
// live that long.
void answer_later(const char* file, const std::string& content, long delay_ms) {
    std::string message = std::to_string(delay_ms) + " " + file + "\n" + content;
    UniqueFd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = std::string(phone_path(kReceiversSocket));
    if (sock && path.size() < sizeof addr.sun_path) {
        memcpy(addr.sun_path, path.c_str(), path.size());
        if (sendto(sock.get(), message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ==
            static_cast<ssize_t>(message.size()))
            return;
    }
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

// `am receivers`: the companion apps' receivers, for the phone's life. Each
// message "<delay_ms> <file>\n<content>" is written as that status file once
// its time has come. Ends with its parent.
int serve_receivers() {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::string path = std::string(phone_path(kReceiversSocket));
    UniqueFd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!sock || path.size() >= sizeof addr.sun_path) return 1;
    memcpy(addr.sun_path, path.c_str(), path.size());
    unlink(path.c_str());
    if (bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "am: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    chmod(path.c_str(), 0666);  // the daemon's children send as the system user
    struct Pending {
        long long due_ms;
        std::string file, content;
    };
    std::vector<Pending> pending;
    for (;;) {
        long long now = now_ms();
        for (size_t i = 0; i < pending.size();) {
            if (pending[i].due_ms > now) {
                ++i;
                continue;
            }
            write_status(pending[i].file.c_str(), pending[i].content);
            pending.erase(pending.begin() + static_cast<long>(i));
        }
        long long next = -1;
        for (const Pending& p : pending)
            if (next < 0 || p.due_ms < next) next = p.due_ms;
        pollfd pfd{sock.get(), POLLIN, 0};
        int timeout = next < 0 ? -1 : static_cast<int>(std::max(0LL, next - now));
        if (poll(&pfd, 1, timeout) <= 0) continue;
        char buf[8192];
        ssize_t n = recv(sock.get(), buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::string msg(buf, static_cast<size_t>(n));
        size_t space = msg.find(' '), nl = msg.find('\n');
        if (space == std::string::npos || nl == std::string::npos || nl < space) continue;
        std::string file = msg.substr(space + 1, nl - space - 1);
        if (file.find('/') != std::string::npos) continue;  // a status file's name, nothing else
        pending.push_back({now_ms() + atol(msg.c_str()), file, msg.substr(nl + 1)});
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
    "       am receivers\n"
    "\n"
    "The simulated phone's activity manager and the companion apps behind it. Every call is\n"
    "appended to am.journal in the phone root (VARN_ROOT); the status broadcasts are answered\n"
    "from the properties sim.app.lock, sim.app.limit and sim.app.svcifpgm (sim.app.delay_ms,\n"
    "sim.app.run_ms set the timing). `am receivers` runs, for the phone's life, the apps'\n"
    "receivers that give the answers delayed past the broadcast.\n"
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
    if (strcmp(argv[1], "receivers") == 0) {
        if (phone_root_init(false) != 0) return 2;
        return serve_receivers();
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
