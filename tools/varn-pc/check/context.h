// What the checks of one run share: the link, the answers several checks
// build on (the device report, the catalogue, the pairing keys), the phone's
// own facts when they can be had, the times measured, and the small helpers
// every group uses. Each group's file (framing.cpp, input.cpp, ...) holds its
// checks and hands them to the catalogue through its table function below.
#pragma once

#include <ctype.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check/truth.h"
#include "check/wire.h"
#include "protocol.h"

namespace varn_pc::check {

using namespace std::chrono_literals;

struct Report {
    enum State { Unknown, Full, Busy, Empty, Broken } state = Unknown;
    std::string text;  // the report after "+DEVCONINFO: "
    int busy_replies = 0;
    double seconds = 0;  // how long the full report took
    Outcome failure;     // why there is no full report
};

struct Pairing {
    enum State { Unknown, Done, Failed } devauth = Unknown, certkey = Unknown, auth = Unknown;
    Outcome devauth_failure, certkey_failure, auth_failure;
    std::string fake_key, real_key, derivation;
};

struct Ctx;
using Measure = std::function<std::optional<milliseconds>(Ctx&)>;

// One request timed against the bound the protocol gives it.
struct Timed {
    const char* kind;  // "broadcast", "report" or "relay": the timing check that holds it
    std::string what;  // the request, as a person reads it
    milliseconds nominal;
    milliseconds took;
    bool floor;     // the phone may not answer sooner than `nominal`
    Measure again;  // times it once more
};

struct Ctx {
    Ctx(const Settings& s, Link& link) : settings(s), wire(s, link) {}
    const Settings& settings;
    Wire wire;
    Truth truth;  // the phone's facts: a simulated phone's root, a facts file, or none
    Report report;
    std::optional<std::vector<std::string>> profiles;
    Outcome profiles_failure;
    std::string transfer_name, transfer_bytes;  // the profile that profile.transfer fetched
    Pairing pairing;
    std::vector<Timed> timings;
    bool obex_open = false;
    bool relaying = false;  // AT+SYNCML=DUXELSTART sent and the relay not seen to end
    Clock::time_point disconnected_at{};
};

using CheckFn = Outcome (*)(Ctx&);

struct Entry {
    Info info;
    CheckFn fn;
};

// The groups' checks, in the order they run.
std::vector<Entry> framing_checks();
std::vector<Entry> input_checks();
std::vector<Entry> battery_checks();
std::vector<Entry> storage_checks();
std::vector<Entry> identity_checks();
std::vector<Entry> service_checks();
std::vector<Entry> report_checks();
std::vector<Entry> profile_checks();
std::vector<Entry> pairing_checks();
std::vector<Entry> control_checks();
std::vector<Entry> relay_checks();
std::vector<Entry> state_checks();
std::vector<Entry> timing_checks();

// ---------------------------------------------------------------------------
// Helpers of every group.

inline bool all_of(std::string_view s, int (*pred)(int)) {
    return std::all_of(s.begin(), s.end(), [&](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

// The position of the first control byte (below 0x20, or 0x7f) in `v`, if any.
std::optional<size_t> control_byte(std::string_view v);

// A request and the exact reply it must get.
struct Row {
    std::string request, reply;
};
Outcome rows(Wire& w, const std::vector<Row>& table, milliseconds wait);

inline std::string echoed(std::string_view request, std::string_view text) {
    return std::string(request) + std::string(text) + std::string(kOk);
}

inline const std::string kPasswordReply = "+PASSWORDINPUT:SUCCESS\r\n";

// `command`, then X up to `total` bytes with `end` last.
std::string padded(std::string_view command, size_t total, std::string_view end);

// Nothing arrives for `wait` after `request`, then the phone still answers.
Outcome silent_then_answers(Ctx& c, std::string_view request, const std::string& what, milliseconds wait,
                            milliseconds answer_wait);

// A skip for a check that needs the phone's facts.
Outcome no_truth(const Ctx& c, const std::string& what);

// Records how long a request took, from `start`, for the timing checks.
void record_time(Ctx& c, const char* kind, std::string what, milliseconds nominal, Clock::time_point start, bool floor,
                 Measure again);
// Times `request` alone: its reply complete (the text ends as `length` says).
std::optional<milliseconds> time_request(Ctx& c, const std::string& request, const TextLength& length = up_to_ok,
                                         milliseconds wait = 20s);
// Times AT+DEVCONINFO once more.
Measure again_report();
// A whole relay, start to return: the server's wake-up (`wake_up`) or the return's time.
std::optional<milliseconds> relay_once(Ctx& c, bool wake_up);
// A relay of its own for the timing checks, its two times recorded.
void relay_timings(Ctx& c);

// ---------------------------------------------------------------------------
// Answers that several groups build on; each is asked once a run.

// The device report, BUSY answers waited out for the run's wait time.
Report& device_report(Ctx& c);
Outcome need_report(Ctx& c);
// The report's NAME(value) elements; `ok` when they end with the end mark.
std::vector<std::pair<std::string, std::string>> parse_elements(std::string_view r, bool& ok);
std::string field(const Report& r, const std::string& name);

// AT+PROF=?: the catalogue's names in c.profiles.
Outcome catalogue(Ctx& c);
// The catalogue's text carries an OK line of its own before the final one.
std::optional<size_t> catalogue_length(std::string_view rest);

// The pairing steps: AT+DEVAUTH until SUCCESS (WAIT waited out), AT+CERTKEY.
Outcome devauth(Ctx& c);
Outcome certkey(Ctx& c);
// The 20-byte key frame after `heading`.
std::optional<size_t> key_length(std::string_view heading, std::string_view rest);
bool key_frame(std::string_view text, std::string_view heading, std::string& key);

// The battery reply's fields.
struct Battery {
    bool ok = false;
    int level = -1, mv = -1;
};
Battery parse_battery(std::string_view t);
inline const char kBatteryShape[] = "\\r\\nBATGETLEVEL=<digit> VOLT=<4 digits>mV\\r\\n (29 bytes)";
std::optional<size_t> battery_length(std::string_view);

}  // namespace varn_pc::check
