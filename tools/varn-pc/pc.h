// varn-pc: shared pieces of the sub-commands.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "link.h"

namespace varn_pc {

// Exit codes, one per way a command can end.
enum Exit : int {
    kExitOk = 0,
    kExitOther = 1,     // a reply that makes no sense, a local file that cannot be written, an OBEX failure
    kExitUsage = 2,
    kExitNoDevice = 3,  // the device cannot be opened, or the link went away
    kExitTimeout = 4,   // no complete reply in time
    kExitNA = 5,        // the phone did not know the request ("NA")
    kExitError = 6,     // the phone answered ERROR
    kExitFail = 7,      // the phone refused: FAIL, +CME ERROR, not paired, never unlocked
};

struct Options {
    std::string device;
    bool tcp = false;
    bool json = false;
    bool verbose = false;
    int timeout_s = 0;  // 0: each command's own default
};

// An ordered list of fields for the table or the JSON object of a result.
using Fields = std::vector<std::pair<std::string, std::string>>;

class Session {
public:
    explicit Session(const Options& o) : opt(o) {}
    // Opens the link; prints the reason and returns false when it cannot.
    bool open();
    // One request; on a failed exchange prints why and stores the exit code.
    Reply ask(const std::string& request, const PayloadEnd& end = text_payload, int timeout_s = 15);
    // Maps a reply status to the exit code and prints the reason.
    int failure(const Reply& r, const std::string& what);
    void progress(const std::string& text);  // a visible wait, on standard error

    Options opt;
    Link link;
};

std::string json_string(std::string_view s);
void print_fields(const Options& o, const std::string& title, const Fields& f, const std::string& extra_json = "");
Fields parse_report(std::string_view report);  // NAME(value); elements

int cmd_raw(Session& s, const std::string& text);
int cmd_info(Session& s);
int cmd_battery(Session& s);
int cmd_storage(Session& s);
int cmd_service(Session& s, const std::string& which);
int cmd_profiles(Session& s);
int cmd_pull(Session& s, const std::string& name, const std::string& out_path);
int cmd_pair(Session& s);
int cmd_auth(Session& s);
int cmd_sync(Session& s, const std::vector<std::string>& args);

// AT+DEVCONINFO with BUSY answers retried; fills `fields`. Returns an exit code.
int device_report(Session& s, Fields& fields);

}  // namespace varn_pc
