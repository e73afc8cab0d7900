// Opening the link (the phone's lock first: phone_lock.h), bringing the
// link back to AT requests before a command or after a sync, and the
// sub-command reset. Finding phones and the devices sub-command: devices.cpp.
//
// A sync switches the link to the phone's OBEX server until an OBEX
// Disconnect ends it. A client that dies in the middle leaves the phone
// relaying: AT requests then go to the server, which takes them for the
// start of an OBEX packet. Before its first request varn-pc sends a probe
// that tells the states apart, an OBEX Connect packet: outside a sync the
// phone answers it "NA" (after the answer to any request still under way),
// its OBEX server answers it with an OBEX response. A phone that answers
// nothing is told apart by what the last program to hold it left recorded
// (phone_lock.h): still answering a request (its answer is waited for, as
// long as the slowest report may take), left relaying (its server may hold
// a packet begun, which is filled), or nothing known (waited for as long
// as a request may take, then filled as a last resort).
#include <errno.h>
#include <fcntl.h>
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

const std::string kProbe("\x80\x00\x07\x10\x00\x20\x00", 7);  // OBEX Connect, version 1.0, packets up to 8 KiB
const std::string kDisconnect("\x81\x00\x03", 3);
const std::string kAbort("\xff\x00\x03", 3);
// The longest an OBEX packet can claim to be, and a little more.
constexpr size_t kPadding = 70000;
// The longest a request keeps the phone from reading (AT+SVCIFPGM=1,2 runs
// up to about 12 seconds of broadcasts), and a margin.
constexpr long long kLongestAnswerMs = 15000;
// How long a phone left relaying may stay silent before its packet is filled.
constexpr Millis kRelaySilence(2000);

}  // namespace

LinkState probe_link(Session& s, Millis wait) {
    auto until = Clock::now() + wait;
    Reply r = transact(s.link, kProbe, text_payload, wait, [&](const std::string& late) {
        s.verbose("varn-pc: skipped a late reply: " + escape_short(late));
    });
    if (r.status == Reply::Relay) {
        // OBEX answers, whole packets by their length; an "NA" after them
        // means the relay ended meanwhile (the server dropped the session).
        // Read until quiet, within the probe's time and an answer's size.
        std::string bytes = r.raw;
        until = std::max(until, Clock::now() + Millis(200));
        while (bytes.size() < kMaxObexPacket + kMaxReply) {
            auto left = std::chrono::duration_cast<Millis>(until - Clock::now());
            std::string more = s.link.receive(std::min(Millis(200), std::max(left, Millis(0))));
            if (more.empty()) break;
            bytes += more;
        }
        size_t at = 0;
        while (at + 3 <= bytes.size() && static_cast<unsigned char>(bytes[at]) >= 0x80) {
            size_t len = (static_cast<unsigned char>(bytes[at + 1]) << 8) | static_cast<unsigned char>(bytes[at + 2]);
            if (len < 3) break;
            at += len;
        }
        r.raw = bytes;
        if (at < bytes.size() && bytes.compare(at, 2, "NA") == 0) r.status = Reply::NA;
    }
    s.verbose("probe <- " + escape_short(r.raw, kMaxReply));
    switch (r.status) {
        case Reply::NA:
        case Reply::Ok:
        case Reply::Error:
        case Reply::Garbled:
        case Reply::TooLong: return LinkState::At;  // not OBEX: the request tells what the phone does
        case Reply::Relay: return LinkState::Relay;
        case Reply::Gone: return LinkState::Gone;
        case Reply::Timeout: break;
    }
    return LinkState::Silent;
}

void send_pause(Session& s, const std::string& bytes) {
    // Each on its own: the phone recognises a Disconnect only as a chunk of its own.
    s.link.flush_output();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.link.send(bytes);
    s.link.flush_output();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

namespace {

// Reads until the link has been quiet a while: answers to chunks sent while
// the phone could not take them (probes, padding) come in late.
void settle(Session& s, Millis quiet, Millis most) {
    auto until = std::chrono::steady_clock::now() + std::min(most, s.left() + Millis(1));
    std::string late;  // the first of it, for -v
    size_t count = 0;
    while (std::chrono::steady_clock::now() < until) {
        auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
        std::string more = s.link.receive(std::min(quiet, std::max(left, Millis(0))));
        if (more.empty()) break;
        count += more.size();
        if (late.size() < kMaxReply) late += more.substr(0, kMaxReply - late.size());
    }
    if (count) s.verbose("varn-pc: skipped " + std::to_string(count) + " bytes: " + escape_short(late, 256));
}

void pad(Session& s) {
    s.verbose("OBEX: filling a packet begun (" + std::to_string(kPadding) + " zero bytes)");
    s.link.send(std::string(kPadding, '\0'));
    s.link.flush_output();
}

}  // namespace

int recover_link(Session& s, Millis budget, bool padded_first, bool* recovered) {
    auto deadline = std::chrono::steady_clock::now() + budget;
    LinkDeadline writes(s.link, deadline);  // the probes, Disconnects and padding too
    auto left = [&] {
        auto d = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        return d.count() > 0 ? d : Millis(0);
    };
    const LinkRecord before = s.lock.previous();
    // A request the last program asked and did not see answered.
    auto answering = [&] {
        return before.kind == LinkRecord::Request && monotonic_ms() < before.since_ms + kLongestAnswerMs;
    };
    std::string who = before.pid ? " of pid " + std::to_string(before.pid) : "";
    std::string asked = before.request;  // as recorded, escaped: without its line end
    if (asked.size() > 2 && asked.compare(asked.size() - 2, 2, "\\r") == 0) asked.resize(asked.size() - 2);
    bool told = false, waited = false, told_answering = false;
    bool relayed = before.kind == LinkRecord::Relay || s.lock.current() == LinkRecord::Relay;
    int pads = 0, unanswered = 0, relay_rounds = 0;
    if (recovered) *recovered = false;
    auto tell = [&](const std::string& what) {
        if (!told) s.progress(what);
        told = true;
        if (recovered) *recovered = true;
    };
    if (padded_first) {
        pad(s);
        ++pads;
    }
    Millis silent(0);
    for (;;) {
        Millis wait = std::min(left(), Millis(1000));
        LinkState st = probe_link(s, wait);
        if (st == LinkState::At) {
            // Probes the phone could not take in time are answered after this
            // one (or together with it): their answers must not meet the next request.
            if (told || pads || unanswered) settle(s, Millis(300), Millis(5000));
            if (told || told_answering) s.progress(told ? "the link serves AT requests again" : "the phone has answered; going on");
            s.lock.forget_previous();
            s.note_idle();
            return kExitOk;
        }
        if (st == LinkState::Gone) return s.fail(kExitNoDevice, "the device went away");
        if (left().count() <= 0) break;
        if (st == LinkState::Relay) {
            relayed = true;
            tell("the phone still relays the link to its OBEX server (a sync left open); closing that session");
            settle(s, Millis(100), Millis(1000));
            // A server still in an operation may not take the Disconnect:
            // then an Abort first, and at last a packet filled.
            ++relay_rounds;
            if (relay_rounds >= 4 && pads < 2) {
                pad(s);
                ++pads;
            }
            if (relay_rounds >= 2) {
                s.verbose("OBEX: Abort");
                send_pause(s, kAbort);
                settle(s, Millis(300), Millis(1000));
            }
            s.verbose("OBEX: Disconnect");
            send_pause(s, kDisconnect);
            silent = Millis(0);
            continue;
        }
        ++unanswered;
        silent += wait;
        if (before.kind == LinkRecord::Relay && !told)
            tell("the phone does not answer the probe after an OBEX session" + who +
                 " was left open; closing that session");
        if (answering()) {
            // Busy with the request an earlier program asked: its answer
            // comes once the phone is done, the probe's after it.
            if (!told_answering)
                s.progress("the phone is still answering " + asked + " (asked by an earlier program" + who +
                           "); waiting for that answer");
            told_answering = true;
            continue;
        }
        // Silent after an OBEX session: the server may hold a packet begun
        // (a stray request taken for its start, or one cut): fill it soon.
        // Silent with nothing known: a request of some other program may
        // be under way, so the fill waits as long as any answer may take.
        Millis patience = relayed || pads ? kRelaySilence : Millis(kLongestAnswerMs);
        if (silent >= patience && pads < 2) {
            tell(relayed ? "the phone does not answer after an OBEX session" + who +
                               ": filling an OBEX packet left begun in its server"
                         : "the phone has not answered for " + std::to_string(silent.count() / 1000) +
                               " s and no request is known to be under way: filling an OBEX packet a program may "
                               "have left begun");
            pad(s);
            ++pads;
            silent = Millis(0);
        } else if (silent >= Millis(2000) && !waited && !relayed) {
            s.progress("the phone does not answer yet; waiting for it (a slow request may be under way)");
            waited = true;
        }
    }
    if (s.link.timed_out())
        return s.fail(kExitTimeout, "the phone takes no more bytes: the link is stalled (the phone, or its data-router "
                                    "peer, reads nothing)");
    if (relayed)
        return s.fail(kExitTimeout, "the phone does not serve AT requests (an OBEX session it relays could not be "
                                    "closed in time); try 'varn-pc reset' or restart the phone");
    if (s.left() <= Millis(1)) s.progress(s.which_bound(budget));
    if (told_answering && !pads)
        return s.fail(kExitTimeout, "the phone was still answering " + asked +
                                        " (asked by an earlier program) when the time ran out");
    return s.fail(kExitTimeout, std::string("no complete answer in time: the phone does not answer (the link may be "
                                            "down, or the phone busy with a request of an earlier run") +
                                    (pads ? ", or its OBEX server holding a packet begun; try 'varn-pc reset')" : ")"));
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
    if (!opt.serial.empty())
        if (int rc = select_by_serial(*this); rc != kExitOk) return rc;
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
                    "no device: give --device PATH, --tcp [HOST]:PORT, --sim ROOT or -s SERIAL (or set VARN_SERIAL or "
                    "VARN_PC_DEVICE); "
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

}  // namespace

void register_link_commands(Commands& c) {
    c.add("reset", "bring the link back to AT requests (close an OBEX session left open)", {run_reset, true, 30});
}

}  // namespace varn_pc
