// Finding phones: the simulated phones registered on this machine and the
// serial ports (/dev/ttyACM*, /dev/ttyUSB*) that answer; the devices
// sub-command, which lists them with a state word each, probing them all at
// once within one bound; and the choice of a phone by its serial number
// (-s SERIAL, VARN_SERIAL).
//
// A phone's state, first match wins:
//   offline     the device cannot be opened, went away or does not answer
//   busy        another program holds it, or it is still preparing a report
//   relaying    it relays the link to its OBEX server (a sync runs or was left open)
//   locked      its screen is locked
//   not paired  this PC holds no key for it
//   ready       none of these
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <sstream>
#include <thread>

#include "pc.h"
#include "recovery.h"
#include "sim_registry.h"
#include "platform/paths.h"

namespace varn_pc {

namespace {

// A simulated phone runs in `root` while its lock is held.
bool sim_running(const std::string& root) {
    UniqueFd fd(open((root + "/sim.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return false;
    if (flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        flock(fd.get(), LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

std::string root_file(const std::string& root, const char* name) {
    return varn_registry::first_line(varn_registry::read_small(AT_FDCWD, root + "/" + name));
}

// The serial number a simulated phone's root gives it (no request needed).
std::string sim_serial(const std::string& root) {
    std::istringstream props(varn_registry::read_small(AT_FDCWD, root + varn_paths::kPropertyStore, 256 * 1024));
    for (std::string line; std::getline(props, line);)
        if (line.rfind("ro.serialno=", 0) == 0) return line.substr(12);
    return "";
}

}  // namespace

std::string sim_registry_dir() { return varn_registry::dir(); }

std::vector<SimPhone> running_sims(std::string& why) {
    std::vector<SimPhone> out;
    for (const varn_registry::Entry& e : varn_registry::entries(why)) {
        SimPhone p{e.pid, e.root, "", ""};
        std::string no_device;
        p.device = sim_device(e.root, no_device);
        std::string port = root_file(e.root, "sim.tcp");
        if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) p.tcp = "127.0.0.1:" + port;
        if (!p.device.empty()) out.push_back(p);
    }
    return out;
}

std::string sim_device(const std::string& root, std::string& why) {
    struct stat st {};
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = root + ": no such phone root";
        return "";
    }
    std::string ignored;
    bool registered = false;
    for (const varn_registry::Entry& e : varn_registry::entries(ignored)) registered = registered || e.root == root;
    if (!registered && !sim_running(root)) {
        why = root + ": no simulated phone runs there (start one with 'varn-sim --root " + root + "')";
        return "";
    }
    char link[varn_registry::kSmallFile];
    ssize_t n = readlink((root + "/sim.pty").c_str(), link, sizeof link - 1);
    if (n > 0) return std::string(link, static_cast<size_t>(n));
    std::string dev = root_file(root, "sim.device");
    if (dev.empty()) why = root + ": the simulated phone has no PC device yet";
    return dev;
}

namespace {

struct Found {
    std::string kind, device, tcp, root, model, serial;
    std::string state = "offline", detail;
};

// Model and serial number, from the service facts (which need no companion app).
// A request of the probe, noted in the phone's lock as any program's are, so
// that the next program knows a reply may still be coming.
Reply ask_once(Session& s, const std::string& request, Millis wait) {
    s.note_request(request);
    Reply r = transact(s.link, request, text_payload, wait);
    if (r.status != Reply::Timeout && r.status != Reply::Relay) s.note_idle();
    return r;
}

bool identify(Session& s, std::string& model, std::string& serial) {
    Reply r = ask_once(s, "AT+SVCIFPGM=1,1\r", std::min(s.left(), Millis(3000)));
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

// Opens the phone's link within `s`'s bound and tells its state. Nothing is
// sent to a phone another program holds, and a relaying one is left as it is.
void probe_phone(Session& s, Found& f, bool full) {
    // The phone's lock is held while it is asked (not waited for).
    std::string phone, lock = PhoneLock::path_for(f.device, false, f.root, phone), held_why;
    pid_t holder = 0;
    if (!lock.empty() && s.lock.take(lock, std::chrono::steady_clock::now(), holder, held_why, nullptr) == PhoneLock::Busy) {
        f.state = "busy";
        f.detail = "in use by pid " + std::to_string(holder);
        return;
    }
    std::string why = s.link.open(f.device, false);
    if (!why.empty()) {
        f.state = why.find("in use") != std::string::npos ? "busy" : "offline";
        f.detail = why;
        return;
    }
    switch (probe_link(s, std::min(s.left(), Millis(1500)))) {
        case LinkState::At: break;
        case LinkState::Relay: f.state = "relaying"; return;
        case LinkState::Gone: f.detail = "the device went away"; return;
        case LinkState::Silent:
            // Left relaying by a program that ended, its server holding a packet begun.
            if (s.lock.previous().kind == LinkRecord::Relay) f.state = "relaying";
            else f.detail = "no answer";
            return;
    }
    std::string model, serial;
    if (identify(s, model, serial)) f.model = model, f.serial = serial;
    if (!full) {
        f.state = "ready";
        return;
    }
    // The lock state is in the device report, which the phone makes after
    // asking its apps (a few seconds).
    Reply r = ask_once(s, "AT+DEVCONINFO\r", s.left());
    const std::string heading = "+DEVCONINFO: ";
    if (r.status == Reply::Gone) {
        f.detail = "the device went away";
        return;
    }
    if (r.status != Reply::Ok || r.payload.rfind(heading, 0) != 0 || r.payload == heading + "BUSY") {
        f.state = "busy";
        f.detail = r.status == Reply::Timeout ? "its device report did not come in time" : "its device report is not ready";
        return;
    }
    for (const auto& [name, value] : parse_report(std::string_view(r.payload).substr(heading.size())))
        if (name == "LOCK" && value == "DEVICE") f.state = "locked";
    if (f.state == "locked") return;
    struct stat st {};
    f.state = f.serial.empty() || stat(key_path_for(f.serial).c_str(), &st) != 0 ? "not paired" : "ready";
}

// Probes every phone at once, each within what is left of `base`'s bound.
void probe_all(Session& base, std::vector<Found>& found, bool full) {
    std::vector<std::thread> probes;
    for (Found& f : found) {
        probes.emplace_back([&base, &f, full] {
            Options o = base.opt;
            o.sim.clear();
            o.serial.clear();
            Session s(o);
            s.deadline = base.deadline;
            probe_phone(s, f, full);
        });
    }
    for (std::thread& t : probes) t.join();
}

// The phones found: simulated ones (their serial number read from their
// root) and, unless `simulated_only`, the serial ports present.
std::vector<Found> candidates(Session& base, bool simulated_only) {
    std::vector<Found> found;
    std::string why;
    for (const SimPhone& p : running_sims(why)) {
        // A phone booted on the emulated ARM board (varn-sim --system) says so in its root.
        struct stat board {};
        bool emulated = lstat((p.root + "/sim.board").c_str(), &board) == 0 && S_ISREG(board.st_mode);
        Found f{emulated ? "emulated-arm" : "simulated", p.device, p.tcp, p.root, "", sim_serial(p.root)};
        found.push_back(f);
    }
    if (!why.empty()) base.progress("the simulated phones are not listed: " + why);
    if (simulated_only) return found;
    glob_t g{};
    for (const char* pattern : {"/dev/ttyACM*", "/dev/ttyUSB*"}) glob(pattern, g.gl_pathc ? GLOB_APPEND : 0, nullptr, &g);
    for (size_t i = 0; i < g.gl_pathc; ++i) found.push_back(Found{"serial", g.gl_pathv[i], "", "", "", ""});
    globfree(&g);
    return found;
}

bool g_simulated_only = false;

Json or_null(const std::string& s) { return s.empty() ? Json() : Json(s); }

int run_devices(Session& base) {
    std::vector<Found> found = candidates(base, g_simulated_only);
    // Leave a little of the bound for the answer itself.
    base.deadline -= std::min(base.left() / 10, Millis(500));
    probe_all(base, found, true);
    // A serial port that does not answer is some other device: named with -v only.
    std::erase_if(found, [&](const Found& f) {
        bool other = f.kind == "serial" && f.state == "offline";
        if (other) base.verbose("varn-pc: " + escape_text(f.device) + ": " + escape_text(f.detail.empty() ? "offline" : f.detail));
        return other;
    });
    if (base.opt.json) {
        Json list = Json::array();
        for (const Found& f : found) {
            std::string state = f.state;
            std::replace(state.begin(), state.end(), ' ', '_');
            list.push_back(Json{{"kind", f.kind},         {"device", f.device},          {"tcp", or_null(f.tcp)},
                                {"root", or_null(f.root)}, {"model", or_null(f.model)},   {"serial_number", or_null(f.serial)},
                                {"state", state},          {"detail", or_null(f.detail)}});
        }
        base.emit(Json{{"devices", list}});
        return kExitOk;
    }
    // Every text here may come from a phone or a phone's folder: escaped.
    for (const Found& f : found) {
        std::string line = escape_text(f.device) + "  " + (f.model.empty() ? "?" : escape_text(f.model)) + "  " +
                           (f.serial.empty() ? "?" : escape_text(f.serial)) + "  " + f.state + "  " + f.kind;
        if (!f.root.empty()) line += " " + escape_text(f.root);
        if (!f.tcp.empty()) line += " tcp " + escape_text(f.tcp);
        printf("%s\n", line.c_str());
    }
    if (found.empty()) fprintf(stderr, "varn-pc: no phone found\n");
    return kExitOk;
}

}  // namespace

int select_by_serial(Session& s) {
    const std::string& want = s.opt.serial;
    std::vector<Found> sims = candidates(s, true), match;
    for (const Found& f : sims)
        if (f.serial == want) match.push_back(f);
    if (match.empty()) {
        // Serial ports tell their serial number only when asked.
        std::vector<Found> ports = candidates(s, false);
        std::erase_if(ports, [](const Found& f) { return f.kind != "serial"; });
        Session bounded(s.opt);
        bounded.deadline = std::min(s.deadline, std::chrono::steady_clock::now() + Millis(5000));
        probe_all(bounded, ports, false);
        for (const Found& f : ports)
            if (f.serial == want) match.push_back(f);
    }
    if (match.empty())
        return s.fail(kExitNoDevice, "no phone with serial number " + escape_text(want) + " found ('varn-pc devices' lists the phones found)");
    if (match.size() > 1) {
        std::string where;
        for (const Found& f : match) where += (where.empty() ? "" : ", ") + escape_text(f.root.empty() ? f.device : f.root);
        return s.fail(kExitNoDevice, "serial number " + escape_text(want) + " names " + std::to_string(match.size()) +
                                         " phones (" + where + "); choose one with --sim ROOT or --device PATH");
    }
    const Found& f = match.front();
    s.verbose("varn-pc: serial number " + escape_text(want) + ": " + escape_text(f.root.empty() ? f.device : f.root));
    if (f.kind == "simulated" || f.kind == "emulated-arm") s.opt.sim = f.root;
    else s.opt.device = f.device, s.opt.tcp = false;
    return kExitOk;
}

void register_devices_command(Commands& c) {
    c.add("devices",
          "list the simulated phones running here and the serial ports (/dev/ttyACM*, /dev/ttyUSB*) that answer, each "
          "with its state: ready, busy, relaying, locked, not paired or offline",
          {run_devices, false, 8})
        ->add_flag("--simulated", g_simulated_only, "only the simulated phones (no serial port is opened)");
}

}  // namespace varn_pc
