#include "log_line.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "bench.h"
#include "platform/log.h"
#include "platform/phone_root.h"
#include "platform/paths.h"

namespace bench {

std::optional<double> log_line_ns(bool filtered, int lines, int blocks) {
    Root root;
    root.write(varn_paths::rel::kPropertyStore, filtered ? "log.tag.Varn=E\n" : "");
    setenv("VARN_ROOT", root.path().c_str(), 1);
    if (phone_root_init(false) != 0) return std::nullopt;
    log_init();
    UniqueFd null_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
    UniqueFd saved(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!null_fd || !saved) return std::nullopt;
    dup2(null_fd.get(), STDERR_FILENO);
    // The filter looks at the store at most every 200 ms: past that, the
    // decision for this root is in force.
    sleep_ms(250);
    std::vector<double> per_line;
    for (int b = -1; b < blocks; ++b) {  // block -1 warms up
        double t0 = now_s();
        for (int i = 0; i < lines; ++i) LOGD("[dr_process_batgetlevel]battery level is %d (%s)\n", i, "bench");
        double ns = (now_s() - t0) * 1e9 / lines;
        if (b >= 0) per_line.push_back(ns);
    }
    dup2(saved.get(), STDERR_FILENO);
    unsetenv("VARN_ROOT");
    return median(per_line);
}

}  // namespace bench
