/*
 * Runs OBEX client requests over a descriptor the caller owns, using libopenobex, and converts
 * names, times and folder listings to and from their wire forms. Each request builds an object and
 * passes it to Impl::run(), which waits on the descriptor and lets the library work until
 * on_event() reports the end, time runs out or the caller interrupts. Bodies flow through a sink
 * or source that body() must set before run(). The outcome is left in shared fields that the
 * accessors read. Once the session is released or disconnected, further requests return false.
 */
#include "obex_client.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <openobex/obex.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "xml_text.h"

namespace varn_obex {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kFolderListingType[] = "x-obex/folder-listing";
// The largest packet size that 16 bits can hold, asked for in both directions.
constexpr uint16_t kMtu = 65535;
// The most that one STREAMEMPTY event takes from a Put's source.
constexpr size_t kStreamPiece = 65536;

// Puts out one to four bytes by the size of the code point: the lead byte holds the top bits and
// each later byte six more. U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// High byte first, whatever the machine's own order, because OBEX names are big-endian. The unit
// must fit in 16 bits.
void append_utf16(std::string& out, uint32_t unit) {
    out += static_cast<char>(unit >> 8);
    out += static_cast<char>(unit & 0xFF);
}

// Makes one pass and does not look again at what it has put out, so an escaped ampersand followed
// by "lt;" stays the text "&lt;" and does not turn into a bracket. An ampersand that starts none
// of the five entities is copied as it is.
std::string xml_unescape(const std::string& s) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < s.size();) {
        bool done = false;
        if (s[i] == '&') {
            for (auto& [text, c] : kEntities) {
                size_t n = strlen(text);
                if (s.compare(i, n, text) == 0) {
                    out += c;
                    i += n;
                    done = true;
                    break;
                }
            }
        }
        if (!done) out += s[i++];
    }
    return out;
}

// The value of attribute `name` in the element text `element`.
bool attribute(const std::string& element, const std::string& name, std::string& value) {
    for (char quote : {'"', '\''}) {
        // The leading space keeps a search for name from matching the tail of a longer attribute
        // such as filename. Double quotes are tried first, then single ones, and the value ends at
        // the same kind of quote that opened it.
        std::string key = " " + name + "=" + quote;
        size_t at = element.find(key);
        if (at == std::string::npos) continue;
        size_t begin = at + key.size();
        size_t end = element.find(quote, begin);
        if (end == std::string::npos) return false;
        value = xml_unescape(element.substr(begin, end - begin));
        return true;
    }
    return false;
}

}  // namespace

// Decodes the UTF-8 by hand and writes big-endian UTF-16 with a closing NUL unit, so "ab" becomes
// six bytes. Malformed input does not fail: U+FFFD stands in for each bad sequence. An empty name
// gives the NUL alone, which add_name() then leaves out.
std::string utf8_to_name_header(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp;
        size_t extra;
        // The top bits of the lead byte say how many bytes follow, and the mask keeps its payload
        // bits. A stray continuation byte, or a lead of F8 and above, becomes U+FFFD and takes no
        // further bytes.
        if (c < 0x80) cp = c, extra = 0;
        else if ((c >> 5) == 0x6) cp = c & 0x1F, extra = 1;
        else if ((c >> 4) == 0xE) cp = c & 0x0F, extra = 2;
        else if ((c >> 3) == 0x1E) cp = c & 0x07, extra = 3;
        else cp = 0xFFFD, extra = 0;
        ++i;
        for (size_t k = 0; k < extra; ++k, ++i) {
            // The byte that breaks the sequence is not consumed, so it starts the next character.
            // C3 followed by 41 gives U+FFFD and then A.
            if (i >= utf8.size() || (static_cast<unsigned char>(utf8[i]) >> 6) != 0x2) {
                cp = 0xFFFD;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
        }
        // Beyond the 16-bit range a surrogate pair is needed, ten bits in each half. U+1F600 less
        // 0x10000 is 0xF600, which gives D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            append_utf16(out, 0xD800 | (cp >> 10));
            append_utf16(out, 0xDC00 | (cp & 0x3FF));
        } else {
            append_utf16(out, cp);
        }
    }
    out.append(2, '\0');
    return out;
}

// Reads two bytes at a time up to the first NUL unit or the end of the data. The terminator is
// therefore optional, and an odd last byte is ignored.
std::string name_header_to_utf8(const uint8_t* data, size_t length) {
    std::string out;
    for (size_t i = 0; i + 1 < length; i += 2) {
        uint32_t unit = (static_cast<uint32_t>(data[i]) << 8) | data[i + 1];
        if (unit == 0) break;
        // The length test makes sure that the second half is there before it is read. D83D
        // followed by DE00 gives U+1F600, and the extra step of two skips the half already used.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < length) {
            uint32_t low = (static_cast<uint32_t>(data[i + 2]) << 8) | data[i + 3];
            if (low >= 0xDC00 && low < 0xE000) {
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        append_utf8(out, unit);
    }
    return out;
}

// Writes UTC with a closing Z, the form parse_time_header() reads back. A time that gmtime_r
// cannot express gives an empty string, and put_object() then sends no Time header.
std::string time_header(time_t t) {
    struct tm tm {};
    if (!gmtime_r(&t, &tm)) return "";
    char text[96];
    snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    return text;
}

// Returns 0 for text it cannot accept, which the callers treat as no time known.
time_t parse_time_header(const std::string& text) {
    // YYYYMMDDTHHMMSS, with Z for UTC (local time without it: taken as UTC).
    if (text.size() < 15 || text[8] != 'T') return 0;
    // All positions but the T must be digits before atoi sees them, since atoi would quietly read
    // other text as 0. In 20240311T101530Z the date fills positions 0 to 7 and the time 9 to 14.
    for (size_t i = 0; i < 15; ++i)
        if (i != 8 && !isdigit(static_cast<unsigned char>(text[i]))) return 0;
    // The only thing allowed after the seconds is a single Z; an offset or a fraction is refused.
    if (text.size() > 16 || (text.size() == 16 && text[15] != 'Z')) return 0;
    auto num = [&](size_t at, size_t n) { return atoi(text.substr(at, n).c_str()); };
    struct tm tm {};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(4, 2) - 1;
    tm.tm_mday = num(6, 2);
    tm.tm_hour = num(9, 2);
    tm.tm_min = num(11, 2);
    tm.tm_sec = num(13, 2);
    // timegm does not reject fields out of range but carries them over, so month 13 would become
    // January of the next year. Second 60 is let through for a leap second.
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        return 0;
    time_t t = timegm(&tm);
    // A time at or before the start of 1970 also becomes 0, the value for no time.
    return t > 0 ? t : 0;
}

// Writes the XML form that parse_folder_listing() reads. Names are escaped because they stand
// inside quoted attributes. The parent-folder element appears only below the root, and a modified
// time of 0 leaves that attribute out.
std::string make_folder_listing(const std::vector<Entry>& entries, bool at_root) {
    std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE folder-listing SYSTEM \"obex-folder-listing.dtd\">\n"
        "<folder-listing version=\"1.0\">\n";
    if (!at_root) xml += "  <parent-folder/>\n";
    for (const Entry& e : entries) {
        if (e.folder)
            xml += "  <folder name=\"" + varn_text::xml_escape(e.name) + "\"/>\n";
        else
            xml += "  <file name=\"" + varn_text::xml_escape(e.name) + "\" size=\"" + std::to_string(e.size) + "\"" +
                   (e.modified ? " modified=\"" + time_header(e.modified) + "\"" : "") + "/>\n";
    }
    xml += "</folder-listing>\n";
    return xml;
}

// Walks from one tag to the next instead of parsing XML in full. Elements other than folder and
// file are skipped. It returns false when there is no listing element, a tag does not close or an
// entry has no name; `entries` may then hold those read before the failure.
bool parse_folder_listing(const std::string& xml, std::vector<Entry>& entries) {
    entries.clear();
    if (xml.find("<folder-listing") == std::string::npos) return false;
    for (size_t at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1)) {
        size_t end = xml.find('>', at);
        if (end == std::string::npos) return false;
        std::string element = xml.substr(at, end - at);
        // The space after the word matters: without it, the folder-listing element itself would
        // pass for a folder.
        bool folder = element.rfind("<folder ", 0) == 0;
        bool file = element.rfind("<file ", 0) == 0;
        if (!folder && !file) continue;
        Entry e;
        e.folder = folder;
        if (!attribute(element, "name", e.name)) return false;
        std::string size;
        // The size is optional and read for files only; without it the entry keeps its default.
        if (file && attribute(element, "size", size)) e.size = strtoull(size.c_str(), nullptr, 10);
        std::string modified;
        if (attribute(element, "modified", modified)) e.modified = parse_time_header(modified);
        entries.push_back(std::move(e));
    }
    return true;
}

// ---- Client -------------------------------------------------------------------

struct Client::Impl {
    int fd = -1;          // the caller's
    int session_fd = -1;  // the library's copy
    obex_t* handle = nullptr;

    bool open_session();
    void close_session();
    milliseconds timeout{10000};
    bool done = false;
    bool link_lost = false;
    bool unanswered = false;  // the last request went out and no answer came in time
    bool interrupted = false;
    bool stream_in = false;  // a Get: its body is read as a stream
    std::function<void(uint64_t, uint64_t)> progress;
    const sigset_t* wait_mask = nullptr;
    std::function<bool()> stop;
    int response = -1;
    std::string error;

    // The body under way, in at most one piece at a time.
    Sink sink;            // a Get's body goes here
    Source source;        // a Put's body comes from here
    uint64_t total = 0;   // its whole size: the Put's, or the Get's Length header
    // Tells an announced length of 0 from no announcement at all, which `total` alone cannot.
    bool length_given = false;
    uint64_t moved = 0;   // bytes of it so far
    time_t modified = 0;  // the Get's Time header
    std::string local_error;  // why the caller's side of the body failed
    // Each piece of a Put is read into this one buffer, so the memory used does not grow with the
    // body.
    std::vector<char> piece = std::vector<char>(kStreamPiece);

    // Length and Time, from the headers of the packet in hand.
    void read_headers(obex_t* h, obex_object_t* object) {
        // Goes through the headers the library offers, during the stream and again when the
        // request ends. Body bytes that arrive as plain headers go to take() like streamed ones,
        // so both ways count towards `moved`.
        uint8_t id;
        obex_headerdata_t value;
        uint32_t length;
        while (OBEX_ObjectGetNextHeader(h, object, &id, &value, &length) > 0) {
            if (id == OBEX_HDR_LENGTH) {
                total = value.bq4;
                length_given = true;
            } else if (id == OBEX_HDR_TIME && value.bs) {
                modified = parse_time_header(std::string(reinterpret_cast<const char*>(value.bs), length));
            } else if ((id == OBEX_HDR_BODY || id == OBEX_HDR_BODY_END) && value.bs && length) {
                take(value.bs, length);
            }
        }
    }

    void take(const uint8_t* data, size_t n) {
        // Bytes are counted even when there is no sink or it has failed. After the first refusal
        // the sink is not called again; run() sees `local_error` and gives the request up.
        moved += n;
        if (sink && local_error.empty() && !sink(reinterpret_cast<const char*>(data), n))
            local_error = "the body cannot be written";
    }

    static void on_event(obex_t* handle, obex_object_t* object, int, int event, int, int obex_rsp) {
        // The library calls back through a plain function pointer, so the object is found by the
        // user data that open_session() stored.
        Impl* self = static_cast<Impl*>(OBEX_GetUserData(handle));
        switch (event) {
        case OBEX_EV_REQDONE:
            self->done = true;
            // The final bit is stripped so that the code can be compared with the plain response
            // constants: 0xA0 becomes 0x20, success.
            self->response = obex_rsp & ~OBEX_FINAL;
            self->read_headers(handle, object);
            break;
        case OBEX_EV_STREAMAVAIL: {
            // A piece of a Get's body (the object reads its body as a stream).
            self->read_headers(handle, object);
            const uint8_t* buf = nullptr;
            int n = OBEX_ObjectReadStream(handle, object, &buf);
            if (n > 0 && buf) self->take(buf, static_cast<size_t>(n));
            // Reported after the piece is counted. For a Get the total stays 0 until a Length
            // header has been read, and for good if the server sends none.
            if (self->progress) self->progress(self->moved, self->total);
            break;
        }
        case OBEX_EV_STREAMEMPTY: {
            // The next piece of a Put's body; the last one ends it (End of
            // Body). A source that fails, or ends before the size it had,
            // stops the Put: nothing more goes out and the request is given up.
            uint64_t left = self->total - self->moved;
            // Asks for no more than is left. A body of 150000 bytes goes as 65536, 65536 and
            // 18928. An empty body wants nothing, so the source is not called at all.
            size_t want = left < self->piece.size() ? static_cast<size_t>(left) : self->piece.size();
            ssize_t n = 0;
            if (want && self->local_error.empty()) {
                n = self->source(self->piece.data(), want);
                if (n <= 0) self->local_error = n < 0 ? "the body cannot be read" : "the body ended early";
            }
            // After a failure an empty piece goes in without the end mark, so the library does not
            // close the body as if it were complete. run() then cancels the request.
            if (!self->local_error.empty()) n = 0;
            self->moved += static_cast<uint64_t>(n);
            obex_headerdata_t value;
            value.bs = reinterpret_cast<const uint8_t*>(self->piece.data());
            // The end mark goes with the piece that brings `moved` up to `total`, so the last data
            // and the end travel together. An empty body is ended on the first event.
            unsigned flags = self->moved == self->total && self->local_error.empty() ? OBEX_FL_STREAM_DATAEND
                                                                                     : OBEX_FL_STREAM_DATA;
            OBEX_ObjectAddHeader(handle, object, OBEX_HDR_BODY, value, static_cast<uint32_t>(n), flags);
            if (self->progress) self->progress(self->moved, self->total);
            break;
        }
        case OBEX_EV_LINKERR:
        case OBEX_EV_PARSEERR:
            // Both events count as a lost link: run() refuses any later request until a session is
            // opened anew.
            self->done = true;
            self->link_lost = true;
            self->response = -1;
            break;
        case OBEX_EV_ABORT:
            // An abort ends the request without marking the link as lost, so the session can carry
            // another one.
            self->done = true;
            self->response = -1;
            break;
        default:
            break;
        }
    }

    // Sets up the body of the next request (none: all empty).
    void body(Sink in, Source out, uint64_t size) {
        // Everything kept about the previous body is reset here, so modified() and the length
        // check speak of the latest transfer only. Put also calls this afterwards, with nothing in
        // it, to let go of the caller's source.
        sink = std::move(in);
        source = std::move(out);
        total = size;
        length_given = false;
        moved = 0;
        modified = 0;
        local_error.clear();
    }

    // Returns false so that a caller can record the reason and leave in one statement.
    bool fail(const std::string& what) {
        error = what;
        return false;
    }

    // Gives up the request under way; what the library reports meanwhile is
    // no failure of the link.
    void cancel() {
        bool lost = link_lost;
        OBEX_CancelRequest(handle, 0);
        link_lost = lost;
        response = -1;
    }

    // Sends `object` and works until the answer, `give_up` or the time-out.
    // Returns true when an answer came (look at `response`).
    bool run(obex_object_t* object, milliseconds give_up) {
        if (!handle) return fail("no OBEX session");
        if (link_lost) return fail("the link is closed");
        // The flags describe one request only, so they are cleared before it goes out. `link_lost`
        // is not among them: it outlives the request.
        done = false;
        unanswered = false;
        interrupted = false;
        response = -1;
        // Once accepted, the object belongs to the library. A refused one is still ours and is
        // deleted here, so callers do not delete an object they have passed to run().
        if (OBEX_Request(handle, object) < 0) {
            OBEX_ObjectDelete(handle, object);
            return fail("the request cannot be sent");
        }
        // A call with no buffer switches the object to streamed reading, which is what brings the
        // body in through STREAMAVAIL events.
        if (stream_in) OBEX_ObjectReadStream(handle, object, nullptr);
        // Fixed once and not moved when packets arrive, so `give_up` limits the whole exchange,
        // body included. A large transfer needs a time-out to match.
        auto deadline = Clock::now() + give_up;
        while (!done) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            // Asked on every round, ahead of the time check. An interrupted request also counts as
            // unanswered, so cut() is true for it as well.
            if (stop && stop()) {
                unanswered = true;
                interrupted = true;
                cancel();
                return fail("interrupted");
            }
            if (left.count() <= 0) {
                unanswered = true;
                cancel();
                return fail("no answer from the server");
            }
            // The library's reads block: read only once the answer is there.
            if (OBEX_GetDataDirection(handle) != OBEX_DATA_OUT) {
                struct pollfd pfd = {fd, POLLIN, 0};
                // Waits are cut into slices of at most 100 ms so that `stop` is asked often. With
                // 250 ms left the waits are 100, 100 and 50.
                long long ms = std::min<long long>(left.count(), 100);
                struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
                // ppoll puts `wait_mask` in place only while it waits. A signal the caller keeps
                // blocked can arrive just there, with no gap between the check of `stop` and the
                // wait. A null mask leaves the signals as they are.
                int ready = ppoll(&pfd, 1, &ts, wait_mask);
                if (ready < 0 && errno != EINTR) {
                    link_lost = true;
                    return fail("the link failed");
                }
                // Nothing to read yet, or a signal came: go round again, which looks at `stop` and
                // the time left.
                if (ready <= 0) continue;
                // A hang-up: the far end is gone (a terminal whose other
                // side closed, which the library would read for ever).
                if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) {
                    link_lost = true;
                    return fail("the link closed");
                }
            } else {
                // A look with no waiting: it is the library's turn to send, and this only finds
                // out whether the far end has gone.
                struct pollfd pfd = {fd, POLLOUT, 0};
                if (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                    link_lost = true;
                    return fail("the link closed");
                }
            }
            // on_event() is called from inside this, so `done`, `response` and `local_error` may
            // all have changed when it returns.
            if (OBEX_Work(handle) < 0) {
                link_lost = true;
                return fail("the link failed");
            }
            if (!local_error.empty() && !done) {
                // The caller's side of the body failed: the request is given
                // up in the middle (an Abort tells the server).
                unanswered = true;
                cancel();
                return fail(local_error);
            }
        }
        // Reached when the body failed on the caller's side in the same step that ended the
        // request, such as a sink refusing the last bytes. It comes first, so that the caller's
        // own failure is the one reported.
        if (!local_error.empty()) return fail(local_error);
        if (link_lost) return fail("the link closed during the request");
        return true;
    }

    // Waits until `until`, taking the signals of `wait_mask` meanwhile;
    // false (interrupted) once `stop` says so.
    bool pause_until(Clock::time_point until) {
        for (;;) {
            if (stop && stop()) {
                interrupted = true;
                return fail("interrupted");
            }
            auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
            if (left.count() <= 0) return true;
            long long ms = std::min<long long>(left.count(), 100);
            struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
            // With no descriptors this is a plain sleep that a signal can cut short; the loop then
            // asks `stop` at once.
            ppoll(nullptr, 0, &ts, wait_mask);
        }
    }

    // Turns the result of run() into the public one. When no answer came, the reason that run()
    // recorded is kept; an answer other than success is put into words here, and success clears
    // the old error.
    bool success(bool answered, const char* what) {
        if (!answered) return false;
        if (response != OBEX_RSP_SUCCESS) {
            error = std::string(what) + ": " + OBEX_ResponseToString(response);
            return false;
        }
        error.clear();
        return true;
    }

    bool add_name(obex_object_t* object, const std::string& name) {
        std::string header = utf8_to_name_header(name);
        obex_headerdata_t value;
        value.bs = reinterpret_cast<const uint8_t*>(header.data());
        // An empty name is the header alone (no NUL): "the root" for SetPath.
        uint32_t length = name.empty() ? 0 : static_cast<uint32_t>(header.size());
        return OBEX_ObjectAddHeader(handle, object, OBEX_HDR_NAME, value, length, 0) >= 0;
    }

    bool add_type(obex_object_t* object, const std::string& type) {
        // A Type header carries its closing NUL, and the length sent counts it: the folder listing
        // type is 21 characters and goes as 22 bytes.
        std::string bytes = type + '\0';
        obex_headerdata_t value;
        value.bs = reinterpret_cast<const uint8_t*>(bytes.data());
        return OBEX_ObjectAddHeader(handle, object, OBEX_HDR_TYPE, value, static_cast<uint32_t>(bytes.size()), 0) >= 0;
    }

    bool setpath(uint8_t flags, const std::string* name) {
        obex_object_t* object = OBEX_ObjectNew(handle, OBEX_CMD_SETPATH);
        if (!object) return fail("out of memory");
        // SetPath has two bytes of its own ahead of the headers: the flags and a constant that is
        // zero. A null `name` sends no Name header, which is not the same as an empty name.
        uint8_t data[2] = {flags, 0};
        OBEX_ObjectSetNonHdrData(object, data, sizeof data);
        if (name && !add_name(object, *name)) {
            OBEX_ObjectDelete(handle, object);
            return fail("bad name");
        }
        return success(run(object, timeout), "SetPath");
    }
};

bool Client::Impl::open_session() {
    // The library gets its own copy of the descriptor: closing a session
    // never takes the caller's.
    session_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // The transport is the descriptor itself, so the library opens no connection of its own. If
    // the copy failed, the library is not started, and both failures share the clean-up below.
    handle = session_fd < 0 ? nullptr : OBEX_Init(OBEX_TRANS_FD, &Impl::on_event, OBEX_FL_CLOEXEC);
    if (!handle) {
        close_session();
        return fail("cannot start an OBEX session on the descriptor");
    }
    // Must be in place before any event comes, since on_event() uses the pointer without a check.
    OBEX_SetUserData(handle, this);
    OBEX_SetTransportMTU(handle, kMtu, kMtu);
    // Keeps the library's own waits short, so that run() gets back to its checks of `stop` and the
    // deadline.
    OBEX_SetTimeout(handle, 100);
    if (FdOBEX_TransportSetup(handle, session_fd, session_fd, 0) < 0) {
        close_session();
        return fail("cannot use the descriptor");
    }
    // A new session starts with a clear link state; without this run() would go on refusing
    // requests.
    link_lost = false;
    return true;
}

void Client::Impl::close_session() {
    // Copes with a session that is only half open, as open_session() leaves it on failure, and
    // does nothing when called again. Resetting both fields is what makes the repeat harmless.
    if (handle) OBEX_Cleanup(handle);
    handle = nullptr;
    // The library may or may not have closed its copy.
    if (session_fd >= 0 && fcntl(session_fd, F_GETFD) != -1) close(session_fd);
    session_fd = -1;
}

Client::Client(int fd) : impl_(std::make_unique<Impl>()) {
    // Writing to a connection whose far end has gone would raise SIGPIPE and end the process. The
    // signal is ignored only where it has its default action, so a handler the program installed
    // stays. The setting holds for the whole process.
    struct sigaction old {};
    sigaction(SIGPIPE, nullptr, &old);
    if (old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
    impl_->fd = fd;
    // The result is not needed here: on failure the handle stays null, later requests return
    // false, and error() tells why.
    impl_->open_session();
}

// Ends the session without sending Disconnect and leaves the caller's descriptor open.
Client::~Client() { impl_->close_session(); }

void Client::set_timeout(milliseconds timeout) { impl_->timeout = timeout; }
void Client::set_progress(std::function<void(uint64_t, uint64_t)> progress) { impl_->progress = std::move(progress); }
void Client::set_interrupt(const sigset_t* wait_mask, std::function<bool()> stop) {
    // Only the pointer is kept, so the mask must live as long as the client may wait with it.
    impl_->wait_mask = wait_mask;
    impl_->stop = std::move(stop);
}
bool Client::lost() const { return impl_->link_lost; }
void Client::release() { impl_->close_session(); }
bool Client::interrupted() const { return impl_->interrupted; }
// True when the last request was given up after being sent: no answer in time, an interrupt, or a
// body that failed on the caller's side.
bool Client::cut() const { return impl_->unanswered; }
int Client::response() const { return impl_->response; }
const std::string& Client::error() const { return impl_->error; }

// Sends Connect again until an answer comes or the time-out is over. With a time-out of 10 s and a
// retry of 3 s, tries start at about 0, 3, 6 and 9 s, and the last has 1 s left.
bool Client::connect(milliseconds retry) {
    if (!impl_->handle) return false;
    auto deadline = Clock::now() + impl_->timeout;
    for (;;) {
        obex_object_t* object = OBEX_ObjectNew(impl_->handle, OBEX_CMD_CONNECT);
        if (!object) return impl_->fail("out of memory");
        auto now = Clock::now();
        auto next_try = std::min(now + retry, deadline);
        bool answered = impl_->run(object, std::chrono::duration_cast<milliseconds>(next_try - now));
        // Any answer ends the attempts, a refusal included; only silence or a failed try leads to
        // another.
        if (answered) return impl_->success(true, "Connect");
        // A lost link is not tried again, since a new session would use the same descriptor.
        if (impl_->interrupted || impl_->link_lost || Clock::now() >= deadline) return false;
        // A try that failed at once (not for want of an answer) waits out its
        // turn: Connect goes out once every `retry`, never in a loop.
        if (!impl_->unanswered && !impl_->pause_until(next_try)) return false;
        // Unanswered: a fresh session sends Connect again.
        impl_->close_session();
        if (!impl_->open_session()) return false;
    }
}

namespace {

// A body held in memory, read piece by piece.
Source string_source(const std::string& body) {
    // The position is shared because a std::function may be copied, and each copy must go on where
    // the last one stopped. The body is held by reference and must outlive the transfer, which it
    // does because put() returns only after the request has ended.
    auto at = std::make_shared<size_t>(0);
    return [&body, at](char* buf, size_t max) -> ssize_t {
        size_t n = std::min(max, body.size() - *at);
        memcpy(buf, body.data() + *at, n);
        *at += n;
        return static_cast<ssize_t>(n);
    };
}

}  // namespace

bool Client::put(const std::string& name, const std::string& body, const std::string& type) {
    // The size is the string's own, so the source runs dry exactly when the Put has all it
    // expects.
    return put_object(name, body.size(), string_source(body), type, 0);
}

bool Client::put(const std::string& name, uint64_t size, const Source& source, time_t modified) {
    return put_object(name, size, source, "", modified);
}

bool Client::put_object(const std::string& name, uint64_t size, const Source& source, const std::string& type,
                        time_t modified) {
    if (!impl_->handle) return false;
    obex_object_t* object = OBEX_ObjectNew(impl_->handle, OBEX_CMD_PUT);
    if (!object) return impl_->fail("out of memory");
    obex_headerdata_t value;
    // Each step runs only if the ones before it succeeded, so a single check further down covers
    // all the headers.
    bool ok = impl_->add_name(object, name) && (type.empty() || impl_->add_type(object, type));
    // The Length header holds 32 bits: a larger body goes without it.
    if (ok && size <= UINT32_MAX) {
        value.bq4 = static_cast<uint32_t>(size);
        ok = OBEX_ObjectAddHeader(impl_->handle, object, OBEX_HDR_LENGTH, value, 4, 0) >= 0;
    }
    // A time of 0 means unknown and sends no Time header.
    std::string when = modified ? time_header(modified) : "";
    if (ok && !when.empty()) {
        value.bs = reinterpret_cast<const uint8_t*>(when.data());
        ok = OBEX_ObjectAddHeader(impl_->handle, object, OBEX_HDR_TIME, value, static_cast<uint32_t>(when.size()), 0) >= 0;
    }
    // Must come before run(), whose events read the source and the size from the shared fields.
    impl_->body(Sink(), source, size);
    value.bs = nullptr;
    // Opens the body as a stream with no data yet; the library then asks for each piece through
    // STREAMEMPTY. It is added last so that the name and the other headers go ahead of the
    // content.
    ok = ok && OBEX_ObjectAddHeader(impl_->handle, object, OBEX_HDR_BODY, value, 0, OBEX_FL_STREAM_START) >= 0;
    if (!ok) {
        OBEX_ObjectDelete(impl_->handle, object);
        return impl_->fail("the object cannot be built");
    }
    bool answered = impl_->run(object, impl_->timeout);
    // Drops the source, which may refer to data of the caller that is gone after this call.
    // `response` and `error` are not touched, so success() can still use them.
    impl_->body(Sink(), Source(), 0);
    return impl_->success(answered, "Put");
}

bool Client::remove(const std::string& name) {
    if (!impl_->handle) return false;
    // In OBEX a Put with a name and no body at all is a request to delete. An empty file is
    // different: put_object() adds a body header even for size 0.
    obex_object_t* object = OBEX_ObjectNew(impl_->handle, OBEX_CMD_PUT);
    if (!object) return impl_->fail("out of memory");
    if (!impl_->add_name(object, name)) {
        OBEX_ObjectDelete(impl_->handle, object);
        return impl_->fail("bad name");
    }
    return impl_->success(impl_->run(object, impl_->timeout), "Delete");
}

bool Client::get(const std::string& name, std::string& body, const std::string& type) {
    // Cleared first, because the sink below appends. After a failure the string holds whatever had
    // arrived by then.
    body.clear();
    return get(name, [&body](const char* data, size_t n) {
        body.append(data, n);
        return true;
    }, type);
}

bool Client::get(const std::string& name, const Sink& sink, const std::string& type) {
    if (!impl_->handle) return false;
    obex_object_t* object = OBEX_ObjectNew(impl_->handle, OBEX_CMD_GET);
    if (!object) return impl_->fail("out of memory");
    // An empty name adds no Name header, unlike in setpath(), where it is sent empty to mean the
    // root. list_folder() relies on this to ask for the current folder by type alone.
    bool ok = (name.empty() || impl_->add_name(object, name)) && (type.empty() || impl_->add_type(object, type));
    if (!ok) {
        OBEX_ObjectDelete(impl_->handle, object);
        return impl_->fail("the request cannot be built");
    }
    // The answer's body is handed on as it comes, one packet at a time.
    impl_->body(sink, Source(), 0);
    // Set around this one request, so that the answers to other requests are not read as streams.
    impl_->stream_in = true;
    bool answered = impl_->run(object, impl_->timeout);
    impl_->stream_in = false;
    // Only the sink is dropped. Calling body() here would wipe the counts checked below and the
    // time that modified() returns.
    impl_->sink = Sink();
    if (!impl_->success(answered, "Get")) return false;
    // Catches a body that was cut short although the server answered with success. If 1000 bytes
    // were announced and 900 came, the Get fails; without a Length header any size is accepted.
    if (impl_->length_given && impl_->moved != impl_->total)
        return impl_->fail("the body has " + std::to_string(impl_->moved) + " bytes, the server announced " +
                           std::to_string(impl_->total));
    return true;
}

time_t Client::modified() const { return impl_->modified; }

bool Client::list_folder(std::vector<Entry>& entries, std::string* xml) {
    std::string listing;
    // When the Get fails, `entries` and `xml` are left as they were.
    if (!get("", listing, kFolderListingType)) return false;
    // Handed over before parsing, so the caller can look at a listing that turns out to be
    // malformed.
    if (xml) *xml = listing;
    if (!parse_folder_listing(listing, entries)) return impl_->fail("the folder listing is malformed");
    return true;
}

bool Client::setpath(const std::string& name, bool create) {
    if (!impl_->handle) return false;
    // Bit 0x02 tells the server not to create a missing folder; with no bits set it may.
    return impl_->setpath(create ? 0x00 : 0x02, &name);
}

bool Client::setpath_parent() {
    if (!impl_->handle) return false;
    // Bit 0x01 goes up one level and 0x02 again forbids creating. No name goes along, so the move
    // ends at the parent.
    return impl_->setpath(0x03, nullptr);
}

bool Client::setpath_root() {
    if (!impl_->handle) return false;
    const std::string root;
    // The pointer to an empty string matters: it sends an empty Name header, which means the root,
    // where a null pointer would send none.
    return impl_->setpath(0x02, &root);
}

bool Client::abort(milliseconds wait) {
    if (!impl_->handle) return false;
    obex_object_t* object = OBEX_ObjectNew(impl_->handle, OBEX_CMD_ABORT);
    if (!object) return impl_->fail("out of memory");
    // Goes out as a request of its own and waits for `wait`, not for the general time-out.
    return impl_->success(impl_->run(object, wait), "Abort");
}

bool Client::disconnect(milliseconds wait) {
    if (!impl_->handle) return false;
    obex_object_t* object = OBEX_ObjectNew(impl_->handle, OBEX_CMD_DISCONNECT);
    if (!object) return impl_->fail("out of memory");
    bool answered = impl_->run(object, wait);
    // Silence after sending counts as disconnected. A request that failed before or during sending
    // returns false and leaves the session open.
    if (!answered && !impl_->unanswered) return false;  // it never went out
    impl_->error = answered ? "" : "no answer (the relay keeps it from the PC)";
    // After this the handle is null, so every later request on this client returns false. The
    // caller's descriptor stays open.
    impl_->close_session();
    return true;
}

}  // namespace varn_obex

// libopenobex 1.7 keeps a few bytes of every body it receives (inside the
// library, past OBEX_Cleanup). Programs built with LeakSanitizer that link
// this library are told so; nothing else is hidden.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
    // The sanitizer asks for this text when it checks for leaks, and skips those whose call stack
    // passes through the named library.
    return "leak:libopenobex.so\n";
}
