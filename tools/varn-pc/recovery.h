// Getting the link back to AT requests, and finding phones.
#pragma once

#include <string>
#include <vector>

#include "pc.h"

namespace varn_pc {

enum class LinkState {
    At,      // AT requests are served
    Relay,   // the phone relays the link to its OBEX server
    Silent,  // nothing came back in time
    Gone,    // the device went away
};

// Sends the probe (an OBEX Connect the phone answers "NA" outside a sync) and
// tells the state of the link by the answer.
LinkState probe_link(Session& s, Millis wait);

// Brings the link back to AT requests within `budget`: Disconnect to a
// relaying phone; a silent one is waited for (it may be busy) and then has a
// begun OBEX packet filled. `padded_first`: a packet of ours may have been
// cut, fill it at once. Sets *recovered when a session had to be closed.
// Returns an exit code (kExitOk when the link serves AT requests).
int recover_link(Session& s, Millis budget, bool padded_first, bool* recovered);

// Sends `bytes` as a chunk of their own.
void send_pause(Session& s, const std::string& bytes);

struct SimPhone {
    pid_t pid;
    std::string root, device, tcp;
};

// "${XDG_RUNTIME_DIR:-/tmp}/varn-sim-<uid>": one file per running simulated
// phone, named by its process id, holding its root.
// Nothing there is used unless the folder is ours and no one else may write
// it; `why` then says why the registry was passed over.
std::string sim_registry_dir();
std::vector<SimPhone> running_sims(std::string& why);
// The PC device of the simulated phone running in `root`; empty and `why` set when none runs there.
std::string sim_device(const std::string& root, std::string& why);

// Chooses the phone whose serial number is opt.serial (the simulated phones
// by their roots, then the serial ports by asking them): sets opt.sim or
// opt.device. Returns an exit code; none or several such phones fail.
int select_by_serial(Session& s);

}  // namespace varn_pc
