// The benchmarks. Each call measures one sample in a fresh phone root and
// returns nothing (std::nullopt) when the setup did not work out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bench.h"

namespace bench {

enum class Via { Direct, Socat, VarndFiltered, VarndDebug, Responder };
enum class Direction { PcToServer, ServerToPc };

// MiB/s of `bytes` relayed in one direction.
std::optional<double> relay_once(Via via, Direction dir, size_t bytes);

struct RequestKind {
    std::string name;
    std::string request;
    bool profile_chunk;  // needs a sized profile first
};
// Round trips per second of `count` sequential requests. The daemon's first
// reply is kept in `reply` and is what the responder answers.
std::optional<double> requests_once(Via via, const RequestKind& kind, int count, std::string& reply);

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
