// The benchmarks. Each call measures one sample in a fresh phone root and
// returns nothing (std::nullopt) when the setup did not work out.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench.h"

namespace bench {

// VarndPlain: debug filtered, relaying by receive and send (the switch the
// test build of the daemon honours), beside the same daemon relaying by splice.
enum class Via { Direct, Socat, VarndFiltered, VarndDebug, VarndPlain, Responder };
enum class Direction { PcToServer, ServerToPc };

// One relay path, set up and kept open: the pumps, the daemon or socat
// between them, the server's first byte through. Segments of `segment`
// bytes are then sent through it one at a time, so the paths can take turns
// and share whatever load the machine has.
struct RelaySetup;
struct RelayDeleter {
    void operator()(RelaySetup* s) const;
};
using RelayPtr = std::unique_ptr<RelaySetup, RelayDeleter>;
// `prefix`: words the daemon is run under (strace), as VARN_BENCH_DAEMON_PREFIX.
RelayPtr relay_setup(Via via, Direction dir, size_t segment, const std::string& prefix = "");
// MiB/s of one segment (timed by its receiver, first byte to last).
std::optional<double> relay_segment(RelaySetup& s);

struct RequestKind {
    std::string name;
    std::string request;
    bool profile_chunk;  // needs a sized profile first
};
// One connection to the daemon (or the minimal responder), kept open so
// that the three take turns, block by block. The daemon's first reply is
// kept in `reply`: the responder answers those bytes.
struct RequestSetup;
struct RequestDeleter {
    void operator()(RequestSetup* s) const;
};
using RequestPtr = std::unique_ptr<RequestSetup, RequestDeleter>;
RequestPtr request_setup(Via via, const RequestKind& kind, std::string& reply, const std::string& prefix = "");
// Round trips per second of `count` sequential requests.
std::optional<double> request_block(RequestSetup& s, int count);

// The daemon's system calls by name (strace -f -c), or its processor time
// in µs and its context switches (perf stat), per relayed chunk or per
// request: two runs of `a` and `b` units, the difference of their counts
// divided by b - a (what start-up, set-up and the end cost falls out).
using CallCounts = std::map<std::string, double>;
enum class Counter { Calls, Cpu };
std::optional<CallCounts> relay_counts(Counter c, Via via, Direction dir, size_t a, size_t b);
std::optional<CallCounts> request_counts(Counter c, Via via, const RequestKind& kind, int a, int b);

// Seconds to pull a profile of `bytes` (size request, then chunk requests
// to the end), checked byte for byte.
std::optional<double> profile_pull_once(Via via, size_t bytes);

struct Footprint {
    Smaps idle, handshake;
    std::vector<std::pair<int, Smaps>> after;  // after N requests
    std::string handshake_notes;
};
std::optional<Footprint> footprint(int requests, const std::vector<int>& sample_at);

// Milliseconds from the fork of the daemon to its connection on the
// data-router socket; with `baseline` the same for the minimal responder (a
// C++ program that only connects: the cost of fork, exec and loading).
std::optional<double> startup_once(bool baseline);

// Bytes of the stripped program (-1 when it cannot be stripped).
long stripped_size(const std::string& program, const std::string& strip_tool);

}  // namespace bench
