// The control group: the device control commands (UMS, the restart).
#include <stdio.h>
#include <string.h>

#include <map>

#include "check/context.h"

namespace varn_pc::check {

namespace {

// Compares most control commands with fixed replies through rows(); the restart instead expects
// silence, then asks AT+PASSWORDINPUT over and over until the phone is back. Only the refused
// forms run without --allow-changes, as the table at the end marks the others as changes. The
// refusals still end in OK, because echoed() adds it after the error text.
Outcome control_sync_ums_refused(Ctx& c) {
    std::vector<Row> table;
    for (const char* r : {"AT*SYNC*UMS=;\r", "AT*SYNC*UMS=\r", "AT*SYNC*UMS= 1\r"})
        table.push_back({r, echoed(r, kError)});
    return rows(c.wire, table, 5s);
}

Outcome control_mount_ums(Ctx& c) { return rows(c.wire, {{"AT*MOUNT*UMS\r", std::string(kOk)}}, 10s); }

// Both forms must get the same reply, with no echo before it, unlike the refused forms above.
Outcome control_sync_ums(Ctx& c) {
    return rows(c.wire,
                {{"AT*SYNC*UMS\r", "OK UMS : 0" + std::string(kOk)}, {"AT*SYNC*UMS=1\r", "OK UMS : 0" + std::string(kOk)}},
                15s);
}

Outcome control_restart(Ctx& c) {
    c.wire.drain();
    c.wire.send("AT+QRD?\r");
    std::string got = c.wire.quiet(2500ms);
    if (!got.empty()) return fail("AT+QRD? was answered: the phone goes down without a reply", "", got);
    auto start = Clock::now();
    const std::string request = "AT+PASSWORDINPUT\r", reply = echoed(request, kPasswordReply);
    // run() sets the wire's deadline from this check's bound of 180 s, and that ends the loop.
    // Each round waits up to 2 s for the reply, then pauses 1 s.
    while (!c.wire.expired()) {
        // A handset that restarts takes its USB device with it: open it again.
        if (c.wire.gone() || !c.wire.send("")) c.wire.reopen();
        // The integer division drops the part second, so 42700 ms is told as 42000 ms.
        if (c.wire.ask_exact(request, reply, 2s) == reply)
            return pass("the phone answered again after " +
                        seconds_text(std::chrono::duration_cast<milliseconds>(Clock::now() - start) / 1000 * 1000));
        c.wire.pause(1s);
    }
    return fail("the phone did not answer again within the check's time after AT+QRD?", reply, "");
}

}  // namespace

std::vector<Entry> control_checks() {
    return {
        {{"control.sync-ums-refused", "control", "device-control",
          "AT*SYNC*UMS= with a parameter that is no letter or digit is refused", false, 20},
         control_sync_ums_refused},
        {{"control.mount-ums", "control", "device-control", "AT*MOUNT*UMS is answered \\r\\nOK\\r\\n alone", true, 15},
         control_mount_ums},
        {{"control.sync-ums", "control", "device-control", "AT*SYNC*UMS is answered OK UMS : 0 without echo", true, 40},
         control_sync_ums},
        {{"control.restart", "control", "device-control",
          "AT+QRD? restarts the phone without a reply; it answers again afterwards", true, 180},
         control_restart},
    };
}

}  // namespace varn_pc::check
