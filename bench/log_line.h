// The cost of one log line of the daemon, measured in this process with the
// daemon's own log code: a line filtered out by "log.tag.Varn", and a line
// formatted and written (to /dev/null, so the figure is the daemon's share).
#pragma once

#include <optional>

namespace bench {

// Nanoseconds per LOGD call, the median of `blocks` blocks of `lines` calls.
std::optional<double> log_line_ns(bool filtered, int lines, int blocks);

}  // namespace bench
