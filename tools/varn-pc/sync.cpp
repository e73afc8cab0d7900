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
#include "obex_client.h"
#endif

namespace varn_pc {

namespace {

struct Step {
    enum Kind { List, Put, Get, Delete, Mkdir, Cd } kind;
    std::string name;   // the object or folder on the phone
    std::string local;  // the file on the PC (put, get)
    bool local_given = false;
};

// The last element of a path: objects on the phone are named by it alone.
std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool valid_object_name(const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

}  // namespace

int cmd_sync(Session& s, const std::vector<Step>& steps);

void register_sync_command(Commands& c) {
    struct Args {
        std::vector<std::string> put, get, out, del, mkdir, cd;
        bool list = false;
    };
    auto a = std::make_shared<Args>();
    auto steps = std::make_shared<std::vector<Step>>();
    CLI::App* sub = c.add("sync",
                          "an OBEX session with the phone's server: the steps in the order given "
                          "(the folder is listed when none is given), then Disconnect",
                          {[steps](Session& s) { return cmd_sync(s, *steps); }, true, 60});
    auto* put = sub->add_option("--put", a->put, "push FILE into the current folder (under its own name)")->type_name("FILE");
    auto* get = sub->add_option("--get", a->get, "fetch NAME from the current folder (into NAME, or -o FILE)")->type_name("NAME");
    auto* out = sub->add_option("-o,--output", a->out, "where the --get before it writes (- for standard output)")->type_name("FILE");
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

namespace {

volatile sig_atomic_t g_signal = 0;
void on_signal(int signo) { g_signal = signo; }

// The longest folder listing read: some 10,000 entries, and with --json
// still well within a PC tool's memory. A server whose listing goes on past
// it is stopped, not followed.
constexpr uint64_t kMaxListing = 1 << 20;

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
    // A signal that came while blocked and no wait took it.
    bool pending() {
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

private:
    sigset_t wait_mask_;
};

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

// A regular file read whole; a folder, a FIFO or a device is refused before
// it is read (a FIFO would wait for a writer).
std::string read_local(const std::string& path, std::string& body) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return path + ": " + strerror(errno);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return path + ": " + strerror(errno);
    if (S_ISDIR(st.st_mode)) return path + ": is a folder";
    if (!S_ISREG(st.st_mode)) return path + ": not a regular file";
    body.clear();
    body.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return path + ": " + strerror(errno);
        if (n == 0) return "";
        body.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

int cmd_sync(Session& s, const std::vector<Step>& steps) {
    // Everything that can be checked is checked before the link changes hands.
    std::vector<std::string> bodies(steps.size());
    bool to_stdout = false;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& st = steps[i];
        if (st.kind == Step::Cd && (st.name == ".." || st.name == "/")) continue;
        if (st.kind != Step::List && !valid_object_name(st.name))
            return s.fail(kExitUsage, "--" + std::string(step_word(st.kind)) + ": '" + st.name +
                                          "' is not a name on the phone (one path element)");
        if (st.kind == Step::Put) {
            if (std::string why = read_local(st.local, bodies[i]); !why.empty())
                return s.fail(kExitOther, "cannot read " + why);
        }
        if (st.kind == Step::Get) {
            if (std::string why = check_output_path(st.local); !why.empty())
                return s.fail(kExitOther, "cannot write " + why);
            to_stdout = to_stdout || st.local == "-";
        }
    }
    if (to_stdout && s.opt.json) return s.fail(kExitUsage, "-o -: standard output carries the JSON result");
    // With a body on standard output, the report goes to standard error.
    FILE* report = to_stdout ? stderr : stdout;

#if VARN_PC_OBEX
    SignalGuard signals;
    s.verbose("PC -> AT+SYNCML=DUXELSTART\\r");
    if (!s.link.send("AT+SYNCML=DUXELSTART\r")) return s.fail(kExitNoDevice, "the device went away");
    // The phone drops what comes before its server has connected, and the
    // PC's first request must reach it alone: give the server time to come up.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    varn_obex::Client obex(s.link.fd());
    uint64_t body_limit = 0;  // while a listing comes: its bound
    bool over_limit = false;
    obex.set_interrupt(signals.wait_mask(), [&over_limit] { return g_signal != 0 || over_limit; });
    ProgressBar* bar = nullptr;
    obex.set_progress([&bar, &body_limit, &over_limit](uint64_t done, uint64_t total) {
        if (bar) bar->show(done, total);
        if (body_limit && (done > body_limit || total > body_limit)) over_limit = true;
    });
    bool connected = false;

    // Every way out closes the session: the operation under way is aborted,
    // Disconnect hands the link back, and the link is checked until it
    // serves AT requests again (a cut packet is filled first).
    auto close_session = [&](int rc, const std::string& why) {
        if (!why.empty()) s.fail(rc, why);
        if (obex.lost() && !obex.interrupted()) return rc == kExitOk ? s.fail(kExitNoDevice, "the device went away") : rc;
        // The library's packets go out whole (signals wait for its reads), so
        // the server stands between two packets: an Abort ends an operation
        // under way, a Disconnect the session.
        bool cut = obex.cut();
        obex.release();
        if (cut) {
            s.verbose("OBEX: Abort");
            send_pause(s, std::string("\xff\x00\x03", 3));
            // Its answer, or what else comes, for a while at most.
            auto until = std::chrono::steady_clock::now() + Millis(2000);
            for (std::string more; std::chrono::steady_clock::now() < until && !(more = s.link.receive(Millis(500))).empty();)
                s.verbose("OBEX: <- " + escape_short(more, 256));
        }
        if (connected || cut) {
            s.verbose("OBEX: Disconnect");
            send_pause(s, std::string("\x81\x00\x03", 3));
        }
        // Then the link is checked until it serves AT requests again,
        // bounded: a few seconds past the command's own time-out at most.
        int back = recover_link(s, std::max(s.left(), Millis(8000)), false, nullptr);
        if (back != kExitOk && rc == kExitOk) rc = back;
        return rc;
    };
    auto obex_failure = [&](const std::string& what) {
        if (over_limit && !g_signal)
            return close_session(kExitOther, what + ": longer than " + std::to_string(kMaxListing >> 20) +
                                                 " MiB; stopped reading it");
        if (g_signal || signals.pending()) {
            int signo = g_signal;
            s.progress(std::string("interrupted (") + strsignal(signo) + "); closing the OBEX session");
            return close_session(128 + signo, "");
        }
        if (obex.lost()) return close_session(kExitNoDevice, what + ": the device went away");
        int rc = obex.response() == -1 ? kExitTimeout : kExitOther;
        return close_session(rc, what + ": " + obex.error());
    };

    obex.set_timeout(s.left());
    if (signals.pending()) return obex_failure("OBEX connect");
    s.verbose("OBEX: Connect");
    if (!obex.connect()) return obex_failure("OBEX connect");
    connected = true;
    s.progress("OBEX session open");

    Json done = Json::array();
    s.partial = Json{{"steps", done}};
    std::string folder = "/";
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& st = steps[i];
        obex.set_timeout(s.left());
        if (s.expired()) {
            obex.set_timeout(Millis(1));
        }
        Json j{{"step", step_word(st.kind)}};
        switch (st.kind) {
            case Step::List: {
                std::vector<varn_obex::Entry> entries;
                s.verbose("OBEX: Get folder listing");
                body_limit = kMaxListing;
                bool listed = obex.list_folder(entries);
                body_limit = 0;
                if (!listed) return obex_failure("folder listing");
                j["folder"] = folder;
                Json list = Json::array();
                if (!s.opt.json) fprintf(report, "Folder %s on the phone:\n", folder.c_str());
                for (const auto& e : entries) {
                    list.push_back(Json{{"name", e.name}, {"folder", e.folder}, {"size", e.folder ? 0 : e.size}});
                    if (s.opt.json) continue;
                    // The server's names, escaped: never used as paths here.
                    std::string name = escape_text(e.name);
                    if (e.folder) fprintf(report, "  %s/\n", name.c_str());
                    else
                        fprintf(report, "  %s%s %llu bytes\n", name.c_str(),
                                std::string(30 - std::min<size_t>(30, text_width(name)), ' ').c_str(),
                                static_cast<unsigned long long>(e.size));
                }
                j["entries"] = list;
                break;
            }
            case Step::Put: {
                s.verbose("OBEX: Put " + st.name + " (" + std::to_string(bodies[i].size()) + " bytes)");
                ProgressBar b(s, "put " + st.name);
                bar = &b;
                bool ok = obex.put(st.name, bodies[i]);
                b.finish();
                bar = nullptr;
                if (!ok) return obex_failure("put " + st.name);
                j["name"] = st.name;
                j["file"] = st.local;
                j["size"] = bodies[i].size();
                if (!s.opt.json) fprintf(report, "Put %s (%zu bytes)\n", st.name.c_str(), bodies[i].size());
                break;
            }
            case Step::Get: {
                std::string body;
                s.verbose("OBEX: Get " + st.name);
                ProgressBar b(s, "get " + st.name);
                bar = &b;
                bool ok = obex.get(st.name, body);
                b.finish();
                bar = nullptr;
                if (!ok) return obex_failure("get " + st.name);
                if (std::string why = write_output(st.local, body); !why.empty())
                    return close_session(kExitOther, "cannot write " + why);
                j["name"] = st.name;
                j["file"] = st.local;
                j["size"] = body.size();
                if (!s.opt.json)
                    fprintf(report, "Got %s (%zu bytes)%s\n", st.name.c_str(), body.size(),
                            st.local == "-" ? "" : (" into " + st.local).c_str());
                break;
            }
            case Step::Delete:
                s.verbose("OBEX: Delete " + st.name);
                if (!obex.remove(st.name)) return obex_failure("delete " + st.name);
                j["name"] = st.name;
                if (!s.opt.json) fprintf(report, "Deleted %s\n", st.name.c_str());
                break;
            case Step::Mkdir:
                s.verbose("OBEX: SetPath create " + st.name + ", then SetPath parent");
                if (!obex.setpath(st.name, true)) return obex_failure("mkdir " + st.name);
                if (!obex.setpath_parent()) return obex_failure("mkdir " + st.name);
                j["name"] = st.name;
                if (!s.opt.json) fprintf(report, "Made folder %s\n", st.name.c_str());
                break;
            case Step::Cd:
                if (st.name == "/") {
                    s.verbose("OBEX: SetPath root");
                    if (!obex.setpath_root()) return obex_failure("cd /");
                    folder = "/";
                } else if (st.name == "..") {
                    s.verbose("OBEX: SetPath parent");
                    if (!obex.setpath_parent()) return obex_failure("cd ..");
                    if (folder != "/") folder = folder.substr(0, folder.rfind('/', folder.size() - 2) + 1);
                } else {
                    s.verbose("OBEX: SetPath " + st.name);
                    if (!obex.setpath(st.name)) return obex_failure("cd " + st.name);
                    folder += st.name + "/";
                }
                j["folder"] = folder;
                if (!s.opt.json) fprintf(report, "In folder %s\n", folder.c_str());
                break;
        }
        done.push_back(j);
        s.partial = Json{{"steps", done}};
    }
    s.verbose("OBEX: Disconnect");
    obex.disconnect(Millis(1000));
    connected = false;
    // The link serves AT requests again before the program ends.
    int rc = recover_link(s, std::max(s.left(), Millis(5000)), false, nullptr);
    if (g_signal) rc = 128 + g_signal;
    if (rc != kExitOk) return rc;
    s.progress("OBEX session closed");
    if (s.opt.json) s.emit(Json{{"steps", done}});
    return kExitOk;
#else
    (void)s;
    (void)report;
    return s.fail(kExitOther, "this build has no OBEX client (openobex was not found)");
#endif
}

}  // namespace varn_pc
