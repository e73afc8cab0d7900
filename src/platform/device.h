// Calls that act on the device itself. A host build never passes them to the
// kernel: the phone root gets a record of the request instead.
#pragma once

// The restart. On the handset a RESTART2 with its argument is asked of init
// first ("sys.powerctl" = "reboot,<arg>": init syncs and unmounts, then
// restarts; the call returns 0 meanwhile), and the reboot system call is
// made, after sync(), only when init refuses or has not acted within ten
// seconds. On the host it appends "<cmd in hex> <arg>\n" to
// "<root>/reboot.record" and ends the process with status 0, as a restarting
// phone would; when the property "sim.reboot" is "fail" it writes nothing
// and fails with EPERM, so the caller's retry can be seen.
long device_reboot(unsigned magic1, unsigned magic2, unsigned cmd, const char* arg);
