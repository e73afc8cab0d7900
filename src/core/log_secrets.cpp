// Where the auth key lies in the PC's byte stream.
//
// The rule: a line that shows received bytes shows them only up to the first
// byte that may be secret, and nothing after it. Secret are the 21 bytes that
// follow "AT+AUTHKEY=" (any letter case), wherever the text stands in a chunk:
// after a stray line end or space, behind another request, or twice.
//
// The peer should hand over each request in one piece but nothing makes it:
// a request may be cut anywhere, even inside its command text. So the stream
// is followed across chunks: the command text is matched byte by byte and
// carries over a chunk's end, and once it is complete the next 21 bytes are
// secret in whatever chunks they arrive. A chunk that begins inside those 21
// bytes (the rest of a cut request, which the daemon answers "NA") is shown
// not at all. The command text is looked for in secret bytes too: a second
// "AT+AUTHKEY=" inside an open window opens its own. A secret ends with its
// request, though: a chunk that begins a request of the command table is a
// request of its own, and the window of a short "AT+AUTHKEY=" before it
// blanks none of its text. The stream goes on across reconnections of the
// peer, as the PC's link does, so the state is kept then too.
#include "core/log_secrets.h"

#include <limits.h>

namespace {

constexpr char kMarker[] = "at+authkey=";  // lower case
constexpr int kMarkerLen = sizeof kMarker - 1;
constexpr int kSecretLen = 1 + 20;  // the unexamined byte and the auth key

// Main-thread state: marker bytes matched at the end of the stream so far,
// secret bytes still to come, and where the current chunk's secret begins.
int g_matched = 0;
int g_secret_left = 0;
int g_chunk_secret_from = INT_MAX;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Longest proper prefix of the marker's first k bytes that is also their
// suffix ("at+a" ends with "a"): where a match goes on after a mismatch.
struct Borders {
    int of[kMarkerLen + 1] = {};
    constexpr Borders() {
        for (int k = 2; k <= kMarkerLen; ++k) {
            int b = of[k - 1];
            while (b > 0 && kMarker[k - 1] != kMarker[b]) b = of[b];
            of[k] = kMarker[k - 1] == kMarker[b] ? b + 1 : 0;
        }
    }
};
constexpr Borders kBorders;

int step(int matched, char c) {
    c = lower(c);
    for (;;) {
        if (c == kMarker[matched]) return matched + 1;
        if (matched == 0) return 0;
        matched = kBorders.of[matched];
    }
}

// Offset just past the first complete marker in `text`, or -1.
int first_secret(const char* text, int length) {
    int matched = 0;
    for (int i = 0; i < length; ++i) {
        matched = step(matched, text[i]);
        if (matched == kMarkerLen) return i + 1;
    }
    return -1;
}

}  // namespace

void dr_secrets_take_chunk(const char* chunk, int n, bool starts_request) {
    g_chunk_secret_from = INT_MAX;
    if (starts_request) {
        g_matched = 0;
        g_secret_left = 0;
    }
    for (int i = 0; i < n; ++i) {
        if (g_secret_left > 0) {
            if (g_chunk_secret_from == INT_MAX) g_chunk_secret_from = i;
            --g_secret_left;
        }
        g_matched = step(g_matched, chunk[i]);
        if (g_matched == kMarkerLen) {
            g_matched = kBorders.of[kMarkerLen];
            g_secret_left = kSecretLen;
        }
    }
}

void dr_secrets_reset() {
    g_matched = 0;
    g_secret_left = 0;
    g_chunk_secret_from = INT_MAX;
}

int dr_loggable_request_length(const char* text, int length) {
    if (!text || length <= 0) return 0;
    int shown = length < g_chunk_secret_from ? length : g_chunk_secret_from;
    int own = first_secret(text, shown);
    return own >= 0 ? own : shown;
}
