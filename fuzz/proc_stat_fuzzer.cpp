// "/proc/<pid>/stat" names: the input's parts ("|~|") are the stat files of
// up to four listed processes. Each name read is compared with the rule (the
// text between the first "(" and the first ")" after it, at most 255
// characters, empty when either is missing); the server lookup must find one
// of the processes named exactly "lqrduxel" or none, and the wake-up signal
// may go only there (the stand-in of the signal call checks it).
#include <string.h>

#include <optional>
#include <set>
#include <string>

#include "platform/properties.h"
#include "relay/relay.h"
#include "support/fuzz_phone.h"

using namespace varn_fuzz;

namespace {

std::string name_of(const std::string& stat) {
    size_t open = stat.find('(');
    if (open == std::string::npos) return "";
    size_t close = stat.find(')', open + 1);
    if (close == std::string::npos) return "";
    std::string name = stat.substr(open + 1, std::min<size_t>(close - open - 1, 255));
    return name.substr(0, name.find('\0'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    Input input;
    std::vector<std::string_view> parts = split_parts(data, size);
    std::set<int> servers;
    for (int i = 0; i < 4; ++i) {
        int pid = kServerPid + i;
        std::string rel = "proc/" + std::to_string(pid) + "/stat";
        if (static_cast<size_t>(i) >= parts.size()) {
            remove_file(rel);
            continue;
        }
        std::string stat(parts[static_cast<size_t>(i)]);
        put_file(rel, stat);
        char name[256];
        memset(name, 0x5a, sizeof name);
        dr_read_proc_comm(pid, name);
        if (!memchr(name, 0, sizeof name)) fail("name of %d not terminated within 256 bytes", pid);
        if (name_of(stat) != name) fail("name of %d read \"%s\", expected \"%s\"", pid, name, name_of(stat).c_str());
        if (name_of(stat) == "lqrduxel") servers.insert(pid);
    }
    int found = dr_find_pid_by_name("lqrduxel");
    if (servers.empty() ? found != -1 : servers.count(found) == 0) fail("server lookup found %d", found);

    set_prop("dev.varnenable", "unset");
    int r = dr_notify_duxel_start();
    char value[PROPERTY_VALUE_MAX] = {};
    property_get("dev.varnenable", value, "");
    if (servers.empty() ? (r != -1 || strcmp(value, "unset") != 0) : (r != 0 || strcmp(value, "TRUE") != 0))
        fail("wake-up returned %d with dev.varnenable \"%s\"", r, value);
    r = dr_notify_duxel_stop();
    property_get("dev.varnenable", value, "");
    if (r != (servers.empty() ? -1 : 0) || strcmp(value, "FALSE") != 0)
        fail("stop returned %d with dev.varnenable \"%s\"", r, value);
    return 0;
}
