// Opening the link (the phone's lock first, then the link, then the check
// that it serves AT requests: recovery.cpp), finding phones, and the
// sub-commands about links themselves: devices and reset.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "pc.h"
#include "recovery.h"

namespace varn_pc {

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string first_line(std::string s) {
    size_t nl = s.find('\n');
    return nl == std::string::npos ? s : s.substr(0, nl);
}

}  // namespace

// ---- finding phones -------------------------------------------------------------

std::string sim_registry_dir() {
    const char* run = getenv("XDG_RUNTIME_DIR");
    std::string base = run && run[0] == '/' ? run : "/tmp";
    return base + "/varn-sim-" + std::to_string(getuid());
}

namespace {

bool pid_alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// A simulated phone runs in `root` while its lock is held.
bool sim_running(const std::string& root) {
    UniqueFd fd(open((root + "/sim.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    if (flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        flock(fd.get(), LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

}  // namespace

std::vector<SimPhone> running_sims() {
    std::vector<SimPhone> out;
    UniqueDir d(opendir(sim_registry_dir().c_str()));
    if (!d) return out;
    while (dirent* e = readdir(d.get())) {
        std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(atol(name.c_str()));
        std::string root = first_line(slurp(sim_registry_dir() + "/" + name));
        if (!pid_alive(pid) || root.empty() || root[0] != '/') continue;
        SimPhone p{pid, root, "", ""};
        std::string why;
        p.device = sim_device(root, why);
        std::string port = first_line(slurp(root + "/sim.tcp"));
        if (!port.empty()) p.tcp = "127.0.0.1:" + port;
        if (!p.device.empty()) out.push_back(p);
    }
    std::sort(out.begin(), out.end(), [](const SimPhone& a, const SimPhone& b) { return a.root < b.root; });
    return out;
}

std::string sim_device(const std::string& root, std::string& why) {
    struct stat st {};
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = root + ": no such phone root";
        return "";
    }
    bool registered = false;
    UniqueDir d(opendir(sim_registry_dir().c_str()));
    while (d && !registered) {
        dirent* e = readdir(d.get());
        if (!e) break;
        std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        registered = first_line(slurp(sim_registry_dir() + "/" + name)) == root &&
                     pid_alive(static_cast<pid_t>(atol(name.c_str())));
    }
    if (!registered && !sim_running(root)) {
        why = root + ": no simulated phone runs there (start one with 'varn-sim --root " + root + "')";
        return "";
    }
    char link[4096];
    ssize_t n = readlink((root + "/sim.pty").c_str(), link, sizeof link - 1);
    if (n > 0) return std::string(link, static_cast<size_t>(n));
    std::string dev = first_line(slurp(root + "/sim.device"));
    if (dev.empty()) why = root + ": the simulated phone has no PC device yet";
    return dev;
}

namespace {

// One program at a time per phone: waits for the lock within the command's
// bound (or not at all with --no-wait). An exit code.
int take_phone(Session& s, const std::string& sim_root) {
    std::string phone;
    std::string path = PhoneLock::path_for(s.opt.device, s.opt.tcp, sim_root, phone);
    if (path.empty()) {
        s.verbose("varn-pc: " + s.opt.device + ": no lock for this phone (not one of this machine's)");
        return kExitOk;
    }
    s.verbose("varn-pc: lock " + path);
    auto until = s.opt.no_wait ? std::chrono::steady_clock::now() : s.deadline;
    pid_t busy = 0;
    std::string why;
    auto holder = [](pid_t pid) {
        std::string cmd = pid > 0 ? PhoneLock::command_of(pid) : "";
        return pid > 0 ? "pid " + std::to_string(pid) + (cmd.empty() ? "" : " (" + cmd + ")") : "another program";
    };
    auto waiting = [&](pid_t pid) {
        s.progress(phone + " is in use by " + holder(pid) + "; waiting for it (up to " +
                   std::to_string((s.left().count() + 999) / 1000) + " s; --no-wait refuses at once)");
    };
    switch (s.lock.take(path, until, busy, why, waiting)) {
        case PhoneLock::Held: break;
        case PhoneLock::Failed: return s.fail(kExitNoDevice, "cannot lock " + phone + ": " + why);
        case PhoneLock::Busy:
            if (s.opt.no_wait) return s.fail(kExitNoDevice, phone + " is in use by " + holder(busy));
            return s.fail(kExitTimeout, phone + " was still in use by " + holder(busy) + " when the time ran out");
    }
    // The wait took none of the command's own time.
    if (s.opt.timeout_s <= 0) s.start_clock(s.clock_s);
    return kExitOk;
}

}  // namespace

int Session::open() {
    std::string root;
    if (!opt.sim.empty()) {
        std::string why;
        root = opt.sim;
        if (root[0] != '/') {
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd)) root = std::string(cwd) + "/" + root;
        }
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        opt.device = sim_device(root, why);
        if (opt.device.empty()) return fail(kExitNoDevice, why);
        opt.tcp = false;
        verbose("varn-pc: simulated phone in " + root + ": " + opt.device);
    }
    if (opt.device.empty())
        return fail(kExitNoDevice,
                    "no device: give --device PATH, --tcp [HOST]:PORT or --sim ROOT (or set VARN_PC_DEVICE); "
                    "'varn-pc devices' lists the phones found");
    if (int rc = take_phone(*this, root); rc != kExitOk) return rc;
    std::string why = link.open(opt.device, opt.tcp);
    if (!why.empty()) return fail(kExitNoDevice, "cannot open " + why);
    if (!opt.check_link) return kExitOk;
    // A sync left open is closed before the first request. Without --timeout
    // this may take its own time on top of the command's.
    Millis budget = opt.timeout_s > 0 ? left() : std::max(left(), Millis(30000));
    bool recovered = false;
    int rc = recover_link(*this, budget, false, &recovered);
    recovered_at_open = recovered;
    if (rc == kExitOk && recovered && opt.timeout_s <= 0) start_clock(clock_s);
    return rc;
}

namespace {

int run_reset(Session& s) {
    // open() has brought the link back already, if it needed it.
    if (s.opt.json) s.emit(Json{{"link", "at"}, {"device", s.opt.device}, {"recovered", s.recovered_at_open}});
    else
        printf("%s serves AT requests%s\n", s.opt.device.c_str(),
               s.recovered_at_open ? " again (an OBEX session left open was closed)" : "");
    return kExitOk;
}

// Model and serial number, from the service facts (which need no companion app).
bool identify(Session& s, std::string& model, std::string& serial) {
    Reply r = s.ask("AT+SVCIFPGM=1,1\r", text_payload, 3);
    if (r.status != Reply::Ok) return false;
    const std::string head = "+SVCIFPGM:1,1,";
    size_t at = r.payload.find(head);
    if (at == std::string::npos) return false;
    std::vector<std::string> tokens;
    std::stringstream in(r.payload.substr(at + head.size()));
    for (std::string t; std::getline(in, t, ',');) tokens.push_back(t);
    // model, number, versions, activation date, manufacture date/barcode/serial, identity, OK
    if (tokens.size() < 7) return false;
    model = tokens[0];
    std::string dates = tokens[4];
    serial = dates.substr(dates.rfind('/') == std::string::npos ? 0 : dates.rfind('/') + 1);
    return true;
}

bool g_simulated_only = false;

int run_devices(Session& base) {
    struct Found {
        std::string kind, device, tcp, root, model, serial;
    };
    std::vector<Found> found;
    auto ask_phone = [&](Found& f, bool tcp) {
        Options o = base.opt;
        o.device = tcp ? f.tcp : f.device;
        o.tcp = tcp;
        o.sim.clear();
        o.verbose = base.opt.verbose;
        Session s(o);
        s.start_clock(3);
        // A phone another program holds is not spoken to: its replies are that program's.
        std::string phone, lock = PhoneLock::path_for(o.device, tcp, f.root, phone);
        if (!lock.empty() && PhoneLock::holder(lock) != 0) return false;
        if (!s.link.open(o.device, tcp).empty()) return false;
        if (probe_link(s, Millis(1000)) != LinkState::At) return false;
        return identify(s, f.model, f.serial);
    };
    for (const SimPhone& p : running_sims()) {
        Found f{"simulated", p.device, p.tcp, p.root, "", ""};
        ask_phone(f, false);
        found.push_back(f);
    }
    glob_t g{};
    for (const char* pattern : {"/dev/ttyACM*", "/dev/ttyUSB*"}) {
        if (g_simulated_only) break;
        glob(pattern, g.gl_pathc ? GLOB_APPEND : 0, nullptr, &g);
    }
    for (size_t i = 0; i < g.gl_pathc; ++i) {
        Found f{"serial", g.gl_pathv[i], "", "", "", ""};
        if (ask_phone(f, false)) found.push_back(f);
        else if (access(f.device.c_str(), R_OK | W_OK) != 0)
            base.verbose(std::string("varn-pc: ") + f.device + ": " + strerror(errno));
    }
    globfree(&g);
    if (base.opt.json) {
        Json list = Json::array();
        for (const Found& f : found) {
            Json j{{"kind", f.kind}, {"device", f.device}};
            j["tcp"] = f.tcp.empty() ? Json() : Json(f.tcp);
            j["root"] = f.root.empty() ? Json() : Json(f.root);
            j["model"] = f.model.empty() ? Json() : Json(f.model);
            j["serial_number"] = f.serial.empty() ? Json() : Json(f.serial);
            list.push_back(j);
        }
        base.emit(Json{{"devices", list}});
        return kExitOk;
    }
    for (const Found& f : found) {
        std::string line = f.device + "  " + (f.model.empty() ? "?" : f.model) + "  " +
                           (f.serial.empty() ? "?" : f.serial) + "  " + f.kind;
        if (!f.root.empty()) line += " " + f.root;
        if (!f.tcp.empty()) line += " tcp " + f.tcp;
        printf("%s\n", line.c_str());
    }
    if (found.empty()) fprintf(stderr, "varn-pc: no phone found\n");
    return kExitOk;
}

}  // namespace

void register_link_commands(Commands& c) {
    c.add("devices", "list the simulated phones running here and the serial ports (/dev/ttyACM*, /dev/ttyUSB*) that answer",
          {run_devices, false, 30})
        ->add_flag("--simulated", g_simulated_only, "only the simulated phones (no serial port is opened)");
    c.add("reset", "bring the link back to AT requests (close an OBEX session left open)", {run_reset, true, 30});
}

}  // namespace varn_pc
