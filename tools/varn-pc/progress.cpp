// The progress line of a transfer on a terminal:
//   put photo.jpg   42%   84.0/200.0 MiB   31.2 MiB/s   0:04 left
// The rate is taken over the last few seconds, so a stall shows at once.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "pc.h"

namespace varn_pc {

namespace {

using Clock = std::chrono::steady_clock;

// Shared by all bars so that the static end_line() can close the line without being handed the
// bar.
ProgressBar* g_shown = nullptr;  // the bar whose line is on the screen
constexpr auto kRedraw = std::chrono::milliseconds(100);
constexpr auto kRateWindow = std::chrono::seconds(3);
constexpr double kMiB = 1024.0 * 1024.0;

std::string mib(uint64_t bytes) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / kMiB);
    return text;
}

// Rounds to whole seconds before splitting, so 59.6 gives "1:00" and 3725 gives "1:02:05".
std::string clock_time(double seconds) {
    long long s = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (s >= 3600) snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

}  // namespace

ProgressBar::ProgressBar(const Session& s, std::string label)
    : tty_(isatty(STDERR_FILENO) && !s.opt.json), label_(escape_text(label)), start_(Clock::now()) {
    // A starting sample of zero bytes gives the first drawn line something to measure its rate
    // from.
    samples_.emplace_back(start_, 0);
}

std::string ProgressBar::line(const std::string& label, uint64_t done, uint64_t total, double rate) {
    std::string out = label;
    if (total) {
        char pct[16];
        // Capping `done` keeps the figure at 100 or below, and the division rounds down, so 199.9
        // of 200 MiB still shows 99%.
        snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(std::min<uint64_t>(done, total) * 100 / total));
        out += std::string("  ") + pct + "  " + mib(done) + "/" + mib(total) + " MiB";
    } else {
        out += "  " + mib(done) + " MiB";
    }
    if (rate > 0) {
        char r[32];
        snprintf(r, sizeof r, "%.1f MiB/s", rate / kMiB);
        out += std::string("  ") + r;
        // With 116 MiB left at 31.2 MiB/s this is 3.7 seconds, shown as "0:04 left".
        if (total && done < total) out += "  " + clock_time(static_cast<double>(total - done) / rate) + " left";
    }
    return out;
}

void ProgressBar::show(uint64_t done, uint64_t total) {
    if (!tty_) return;
    auto now = Clock::now();
    bool last = total && done >= total;
    // The final call is drawn however soon it comes, so the line does not stop short of 100%.
    if (shown_ && !last && now - drawn_ < kRedraw) return;
    drawn_ = now;
    // Only drawn calls add a sample. Two are always kept, so after a long gap there is still an
    // earlier one to measure from.
    samples_.emplace_back(now, done);
    while (samples_.size() > 2 && now - samples_.front().first > kRateWindow) samples_.erase(samples_.begin());
    double rate = 0;
    double span = std::chrono::duration<double>(now - samples_.front().first).count();
    // Too short a span, or no new bytes, leaves the rate at 0, and line() then omits both rate and
    // time left. 6 MiB gained over 3 seconds gives 2 MiB/s.
    if (span > 0.2 && done > samples_.front().second) rate = static_cast<double>(done - samples_.front().second) / span;
    // \e[K clears what a longer line before left behind.
    fprintf(stderr, "\r%s\x1b[K", line(label_, done, total, rate).c_str());
    fflush(stderr);
    shown_ = true;
    g_shown = this;
}

void ProgressBar::finish() {
    // Another bar may own the line by now, and then it is left alone. A second call does nothing,
    // so the destructor may follow an explicit finish().
    if (shown_ && g_shown == this) end_line();
    shown_ = false;
}

void ProgressBar::end_line() {
    if (!g_shown) return;
    fprintf(stderr, "\n");
    fflush(stderr);
    // Clearing this makes the bar's next show() draw at once, on the new line.
    g_shown->shown_ = false;
    g_shown = nullptr;
}

}  // namespace varn_pc
