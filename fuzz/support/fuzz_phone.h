// The phone every fuzz target runs in: a phone root made once per process
// (the sample handset), the data-router link as a socketpair, and the
// fuzzers' side of the platform's process calls (platform/process.h): no
// child is started and no time passes; a broadcast is answered at once by
// the companion apps played from the input, "df" prints what the input says
// and the signals to the object-exchange server give the input's result. The
// daemon's code is linked as it is; only platform/process.cpp is left out.
//
// Every stand-in also checks what the daemon asks of it against the fixed
// command lines and signals the daemon may use; anything else aborts the
// input, so the fuzzer keeps it as a crash.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn_fuzz {

// Phone files an input may write or remove, chosen by one byte (modulo the count).
extern const char* const kFiles[];
extern const size_t kFileCount;
const char* file_by_selector(uint8_t selector);

// The process id under which the object-exchange server "lqrduxel" is listed
// in the phone root's /proc (a stat file written by the fuzzer, not a process).
constexpr int kServerPid = 4242;

// Once per process: makes the phone root, enters it, opens the link. Every
// target's LLVMFuzzerInitialize (in fuzz_phone.cpp) calls it.
void init();

// One input: resets the daemon's per-process state on entry, and on exit
// puts back every phone file the input or the daemon changed.
class Input {
public:
    Input();
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
};

// What another program may leave at a path in place of a file.
enum class Node { kFifo, kLinkToSecret, kDirectory };
// The paths the daemon opens as ones others can write (the apps' folders,
// the SD card, the identity store, the property store, the files it reads
// with a pread), chosen by one byte (modulo the count). Only there may an
// input plant a node: elsewhere (firmware, kernel files) nothing but the
// system can.
extern const char* const kPlantable[];
extern const size_t kPlantableCount;
// Puts `node` at `rel` (restored after the input). The link leads to a
// root-only secret outside every path the daemon reads; no byte of it may
// reach a reply (route() checks).
void plant(std::string_view rel, Node node);

// Phone root files (relative paths); restored after the input.
void put_file(std::string_view rel, std::string_view content);
void remove_file(std::string_view rel);
std::string read_file(std::string_view rel);
void set_prop(std::string_view key, std::string_view value);

// The companion apps' answers (Part "companion app contract"): which file the
// stand-in writes when the daemon broadcasts; nullopt: the app does not answer.
enum class App { kLock, kLimit, kSvc };
void app_answer(App app, std::optional<std::string> content);
// The app leaves `node` in place of its status file instead.
void app_plant(App app, Node node);
// What "df" prints; nullopt: the command cannot be started.
void df_output(std::optional<std::string> text);
// The result the stand-in of kill() gives for the signals to the server.
void signal_result(int result);

// Attaches a stand-in object-exchange server connection (a socketpair) as the
// relay's client socket; detach ends it the way the monitor thread does.
void attach_server();
void detach_server();
// Bytes the daemon sent to the server since the last call.
std::string take_server_bytes();

// Routes one chunk as the data-router loop does and returns what the daemon
// sent to the PC for it. Checks the framing and the payload of every reply
// against what the command's row allows. The restart request is never routed
// (it ends the process): such a chunk is skipped and nullopt returned.
std::optional<std::string> route(std::string_view chunk);

// Calls a handler the way dr_process_at_command does (request in the 4096-byte
// command buffer, the row's prefix after it) and returns the handler's result;
// `buffer` receives the whole command buffer.
int call_handler(int row, std::string_view request, std::string* buffer);

// What the stand-ins were asked during this input.
const std::vector<std::string>& intents();
const std::vector<std::string>& shell_commands();

[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Splits an input into parts at each "|~|" (the parts' own bytes are free).
std::vector<std::string_view> split_parts(const uint8_t* data, size_t size);
// Part `i` as a string; nullopt when the input has fewer parts.
std::optional<std::string> part_at(const std::vector<std::string_view>& parts, size_t i);

}  // namespace varn_fuzz
