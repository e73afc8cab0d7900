// sync: switches the link to the phone's OBEX server (AT+SYNCML=DUXELSTART,
// which the phone does not answer: the next bytes are the server's) and runs
// an OBEX session over it: connect, the steps of the command line in their
// order (list, put, get, delete, mkdir, cd), disconnect. The disconnect hands
// the link back to the AT commands; on every other way out (a signal, a
// time-out, an error) the session is closed the same way before the end.
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <map>
#include <memory>
#include <thread>

#include "pc.h"
#include "recovery.h"

#if VARN_PC_OBEX
#include "sync.h"
#else
namespace varn_pc {
struct Step {
    enum Kind { List, Put, Get, Delete, Mkdir, Cd } kind;
    std::string name, local;
    bool local_given = false;
};
}  // namespace varn_pc
#endif

namespace varn_pc {

namespace {

// The last element of a path: objects on the phone are named by it alone
// ("photos/" and "photos" both name the folder photos).
std::string base_name(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == "." || path == "..") {
        char cwd[4096];
        if (realpath(path.c_str(), cwd)) path = cwd;
    }
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool valid_object_name(const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

}  // namespace

int cmd_sync(Session& s, std::vector<Step>& steps, bool skip_same);

void register_sync_command(Commands& c) {
    struct Args {
        std::vector<std::string> put, get, out, del, mkdir, cd;
        bool list = false;
        bool skip_same = false;
    };
    auto a = std::make_shared<Args>();
    auto steps = std::make_shared<std::vector<Step>>();
    CLI::App* sub = c.add("sync",
                          "an OBEX session with the phone's server: the steps in the order given "
                          "(the folder is listed when none is given), then Disconnect",
                          {[steps, a](Session& s) { return cmd_sync(s, *steps, a->skip_same); }, true, 60});
    auto* put = sub->add_option("--put", a->put,
                                "push a file into the current folder under its own name; a folder is pushed whole, "
                                "with everything in it")->type_name("PATH");
    auto* get = sub->add_option("--get", a->get,
                                "fetch NAME from the current folder into NAME (or -o PATH); a folder is fetched "
                                "whole")->type_name("NAME");
    auto* out = sub->add_option("-o,--output", a->out,
                                "where the --get before it writes: a file, a folder to write into, - for standard "
                                "output")->type_name("PATH");
    sub->add_flag("--skip-same", a->skip_same,
                  "leave out files of the same size and modification time on the other side");
    auto* del = sub->add_option("--delete", a->del, "delete NAME in the current folder")->type_name("NAME");
    auto* mk = sub->add_option("--mkdir", a->mkdir, "create the folder NAME in the current folder")->type_name("NAME");
    auto* cd = sub->add_option("--cd", a->cd, "change folder: NAME, .. (the parent) or / (the top)")->type_name("FOLDER");
    auto* ls = sub->add_flag("--list", a->list, "list the current folder");
    for (CLI::Option* o : {put, get, out, del, mk, cd}) o->take_all()->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // The steps in the order of the command line.
    sub->parse_complete_callback([sub, a, steps, put, get, out, del, mk, ls] {
        steps->clear();
        std::map<CLI::Option*, size_t> used;
        for (CLI::Option* o : sub->parse_order()) {
            size_t i = used[o]++;
            if (o == ls) {
                steps->push_back({Step::List, "", ""});
                continue;
            }
            const std::vector<std::string>& values = o == put ? a->put : o == get ? a->get : o == out ? a->out
                                                     : o == del ? a->del : o == mk ? a->mkdir : a->cd;
            if (i >= values.size()) continue;
            const std::string& v = values[i];
            if (o == out) {
                if (steps->empty() || steps->back().kind != Step::Get || steps->back().local_given)
                    throw CLI::ValidationError("-o", "'" + v + "' must follow a --get NAME");
                steps->back().local = v;
                steps->back().local_given = true;
            } else if (o == put) {
                steps->push_back({Step::Put, base_name(v), v});
            } else if (o == get) {
                steps->push_back({Step::Get, v, v});
            } else {
                steps->push_back({o == del ? Step::Delete : o == mk ? Step::Mkdir : Step::Cd, v, ""});
            }
        }
        if (steps->empty()) steps->push_back({Step::List, "", ""});
    });
}


#if VARN_PC_OBEX

namespace {

volatile sig_atomic_t g_signal = 0;
void on_signal(int signo) { g_signal = signo; }

// Keeps SIGINT, SIGTERM and SIGHUP blocked while it lives, so that they
// reach the process only where the OBEX client waits for the link; the
// session is then closed before the program ends.
class SignalGuard {
public:
    SignalGuard() {
        sigset_t block;
        sigemptyset(&block);
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&block, signo);
            sigaction(signo, &sa, nullptr);
        }
        sigprocmask(SIG_BLOCK, &block, &wait_mask_);
        for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&wait_mask_, signo);
    }
    ~SignalGuard() { sigprocmask(SIG_SETMASK, &wait_mask_, nullptr); }
    const sigset_t* wait_mask() const { return &wait_mask_; }

private:
    sigset_t wait_mask_;
};

}  // namespace

// A signal that came while blocked and no wait took it.
static bool signal_pending() {
    sigset_t p;
    sigpending(&p);
    for (int signo : {SIGINT, SIGTERM, SIGHUP})
        if (sigismember(&p, signo)) {
            timespec zero{0, 0};
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, signo);
            if (sigtimedwait(&one, nullptr, &zero) == signo) g_signal = signo;
        }
    return g_signal != 0;
}

const char* step_word(Step::Kind k) {
    switch (k) {
        case Step::List: return "list";
        case Step::Put: return "put";
        case Step::Get: return "get";
        case Step::Delete: return "delete";
        case Step::Mkdir: return "mkdir";
        case Step::Cd: return "cd";
    }
    return "";
}

namespace {

// A put's local file is opened (a folder's checked) before the link changes
// hands, and read only as its packets go; a FIFO or a device is refused
// without waiting (a FIFO would wait for a writer).
std::string open_local(Step& st) {
    UniqueFd fd(::open(st.local.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return st.local + ": " + strerror(errno);
    if (fstat(fd.get(), &st.st) != 0) return st.local + ": " + strerror(errno);
    if (S_ISDIR(st.st.st_mode)) {
        st.folder = true;
        return "";
    }
    if (!S_ISREG(st.st.st_mode)) return st.local + ": not a regular file";
    st.file = std::move(fd);
    return "";
}

// Where a get writes: NAME, or the -o PATH (into it when it is a folder).
void resolve_get_target(Step& st) {
    struct stat sb {};
    if (st.local_given && st.local != "-" && stat(st.local.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode))
        st.local = (st.local.back() == '/' ? st.local : st.local + "/") + st.name;
}

// Everything that can be checked is checked before the link changes hands.
int check_steps(Session& s, std::vector<Step>& steps, bool& to_stdout) {
    to_stdout = false;
    for (Step& st : steps) {
        if (st.kind == Step::Cd && (st.name == ".." || st.name == "/")) continue;
        if (st.kind != Step::List && !valid_object_name(st.name))
            return s.fail(kExitUsage, "--" + std::string(step_word(st.kind)) + ": '" + st.name +
                                          "' is not a name on the phone (one path element)");
        if (st.kind == Step::Put) {
            if (std::string why = open_local(st); !why.empty()) return s.fail(kExitOther, "cannot read " + why);
        }
        if (st.kind == Step::Get) {
            resolve_get_target(st);
            // A folder there may take a folder of the phone: told at the step.
            struct stat sb {};
            bool folder = st.local != "-" && stat(st.local.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
            if (std::string why = folder ? "" : check_output_path(st.local); !why.empty())
                return s.fail(kExitOther, "cannot write " + why);
            to_stdout = to_stdout || st.local == "-";
        }
    }
    if (to_stdout && s.opt.json) return s.fail(kExitUsage, "-o -: standard output carries the JSON result");
    return kExitOk;
}

}  // namespace

int cmd_sync(Session& s, std::vector<Step>& steps, bool skip_same) {
    bool to_stdout = false;
    if (int rc = check_steps(s, steps, to_stdout); rc != kExitOk) return rc;
    SignalGuard signals;
    s.verbose("PC -> AT+SYNCML=DUXELSTART\\r");
    s.note_relay();
    if (!s.link.send("AT+SYNCML=DUXELSTART\r")) return s.fail(kExitNoDevice, "the device went away");
    // The phone drops what comes before its server has connected, and the
    // PC's first request must reach it alone: give the server time to come up.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // With a body on standard output, the report goes to standard error.
    SyncRun run(s, s.link.fd(), signals.wait_mask(), skip_same, to_stdout ? stderr : stdout);
    return run.run(steps);
}

SyncRun::SyncRun(Session& s, int fd, const sigset_t* wait_mask, bool skip_same, FILE* report)
    : s_(s), obex_(fd), skip_same_(skip_same), report_(report) {
    obex_.set_interrupt(wait_mask, [this] { return g_signal != 0 || over_limit_; });
    obex_.set_progress([this](uint64_t done, uint64_t total) {
        if (bar_) bar_->show(done, total);
        if (body_limit_ && (done > body_limit_ || total > body_limit_)) over_limit_ = true;
    });
}

int SyncRun::run(std::vector<Step>& steps) {
    obex_.set_timeout(s_.left());
    if (signal_pending()) return obex_failure("OBEX connect");
    s_.verbose("OBEX: Connect");
    if (!obex_.connect()) return obex_failure("OBEX connect");
    connected_ = true;
    s_.progress("OBEX session open");

    Json done = Json::array();
    s_.partial = Json{{"steps", done}};
    for (Step& st : steps) {
        obex_.set_timeout(s_.expired() ? Millis(1) : s_.left());
        Json j{{"step", step_word(st.kind)}};
        int rc = kExitOk;
        switch (st.kind) {
            case Step::List: rc = list(j); break;
            case Step::Put: rc = put(st, j); break;
            case Step::Get: rc = get(st, j); break;
            case Step::Delete: rc = remove(st, j); break;
            case Step::Mkdir: rc = mkdir(st, j); break;
            case Step::Cd: rc = cd(st, j); break;
        }
        if (rc != kExitOk) {
            if (j.size() > 1) done.push_back(j);
            s_.partial = Json{{"steps", done}};
            return rc;
        }
        done.push_back(j);
        s_.partial = Json{{"steps", done}};
    }
    int rc = disconnect();
    if (rc != kExitOk) return rc;
    s_.progress("OBEX session closed");
    if (s_.opt.json) s_.emit(Json{{"steps", done}});
    return kExitOk;
}

int SyncRun::disconnect() {
    s_.verbose("OBEX: Disconnect");
    obex_.disconnect(Millis(1000));
    connected_ = false;
    // The link serves AT requests again before the program ends.
    int rc = recover_link(s_, std::max(s_.left(), Millis(5000)), false, nullptr);
    if (g_signal) rc = 128 + g_signal;
    return rc;
}

// Every way out closes the session: the operation under way is aborted,
// Disconnect hands the link back, and the link is checked until it serves
// AT requests again.
int SyncRun::close_session(int rc, const std::string& why) {
    ProgressBar::end_line();
    if (!why.empty()) s_.fail(rc, why);
    if (obex_.lost() && !obex_.interrupted()) return rc == kExitOk ? s_.fail(kExitNoDevice, "the device went away") : rc;
    // The library's packets go out whole (signals wait for its reads), so
    // the server stands between two packets: an Abort ends an operation
    // under way, a Disconnect the session.
    bool cut = obex_.cut();
    obex_.release();
    if (cut) {
        s_.verbose("OBEX: Abort");
        send_pause(s_, std::string("\xff\x00\x03", 3));
        // Its answer, or what else comes, for a while at most.
        auto until = std::chrono::steady_clock::now() + Millis(2000);
        for (std::string more; std::chrono::steady_clock::now() < until && !(more = s_.link.receive(Millis(500))).empty();)
            s_.verbose("OBEX: <- " + escape_short(more, 256));
    }
    if (connected_ || cut) {
        s_.verbose("OBEX: Disconnect");
        send_pause(s_, std::string("\x81\x00\x03", 3));
    }
    connected_ = false;
    // Bounded: a few seconds past the command's own time-out at most.
    int back = recover_link(s_, std::max(s_.left(), Millis(8000)), false, nullptr);
    if (back != kExitOk && rc == kExitOk) rc = back;
    return rc;
}

int SyncRun::obex_failure(const std::string& what) {
    if (over_limit_ && !g_signal) {
        over_limit_ = false;
        return close_session(kExitOther, what + ": longer than " + std::to_string(kMaxListing >> 20) +
                                             " MiB; stopped reading it");
    }
    if (g_signal || signal_pending()) {
        int signo = g_signal;
        s_.progress(std::string("interrupted (") + strsignal(signo) + "); closing the OBEX session");
        return close_session(128 + signo, "");
    }
    if (obex_.lost()) return close_session(kExitNoDevice, what + ": the device went away");
    int rc = obex_.response() == -1 ? kExitTimeout : kExitOther;
    // The server is given what is left of the command's bound: when that is
    // what ran out, the message says so rather than blame the server.
    if (rc == kExitTimeout && s_.left() <= Millis(1))
        return close_session(rc, what + ": no answer in time (" + s_.which_bound(Millis(0)) + ")");
    return close_session(rc, what + ": " + obex_.error());
}

#else

int cmd_sync(Session& s, std::vector<Step>&, bool) {
    return s.fail(kExitOther, "this build has no OBEX client (openobex was not found)");
}

#endif

}  // namespace varn_pc
