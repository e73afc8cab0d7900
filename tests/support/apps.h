// The simulated companion apps (build/bin/am, installed as system/bin/am in
// every test root): their journal, the broadcasts the daemon sends them, and
// the processes the broadcast launcher leaves behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/phone.h"
#include "platform/paths.h"

namespace varn_test {

// The arguments `am` is called with, as journalled.
inline constexpr char kWsServiceStart[] = "broadcast -a com.intent.action.VARN_WSSERVICE_START";
inline constexpr char kAppStart[] = "broadcast -a com.intent.action.VARN_APP_START";
inline constexpr char kWsServiceStop[] = "broadcast -a com.intent.action.VARN_WSSERVICE_STOP";
inline constexpr char kAppStop[] = "broadcast -a com.intent.action.VARN_APP_STOP";
inline constexpr char kGetLockStatus[] = "broadcast -a com.intent.action.VARN_GET_LOCK_STATUS";
inline constexpr char kGetEasStatus[] = "broadcast -a com.intent.action.VARN_GET_EAS_STATUS";
inline constexpr char kSvcIfPgm[] = "broadcast -a com.intent.action.SVC_IF_PGM";
inline constexpr char kAuthKeyOk[] = "broadcast -a com.intent.action.VARN_AUTHKEY_OK";

// Where the apps write their status files, relative to the phone root.
inline constexpr const char* kAppFolder = varn_paths::rel::kAppFolder;

// One line of "<root>/am.journal".
struct AmCall {
    long long ms = 0;  // milliseconds since the epoch
    uid_t uid = 0;
    std::string args;  // the arguments joined by single spaces
};

std::vector<AmCall> read_am_journal(const PhoneRoot& root);
// Waits until the journal holds at least `n` calls; returns what it holds then.
std::vector<AmCall> wait_am_calls(const PhoneRoot& root, size_t n, Millis timeout = 10000ms);
// Only the arguments, in order.
std::vector<std::string> am_args(const std::vector<AmCall>& calls);

// Process ids of the launcher's children, from the daemon's "child pid = N." lines.
std::vector<pid_t> intent_children(std::string_view daemon_log);
// Live or zombie children of `pid` (from the host's /proc).
std::vector<pid_t> children_of(pid_t pid);
// Processes whose working directory is `dir` (a phone root's programs run there).
std::vector<pid_t> processes_in(const std::string& dir);
// The state letter of a process ('R', 'S', 'Z', ...), or 0 when it is gone.
char process_state(pid_t pid);

}  // namespace varn_test
