// The query sub-commands: raw, info, battery, storage, service, profiles, pull.
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <thread>

#include "pc.h"
#include "protocol.h"

namespace varn_pc {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Strips a whole run of line ends, not just one, and leaves those inside the text alone.
std::string trim_crlf(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
}

// Names as the phone sends them, mapped to what people read. A name not listed here is shown as it
// came by cmd_info.
const std::map<std::string, std::string>& report_labels() {
    static const std::map<std::string, std::string> labels{
        {"MN", "Model"},           {"BASE", "Base"},          {"VER", "Software version"},
        {"HIDVER", "Hidden version"}, {"MNC", "Network code (MNC)"}, {"MCC", "Country code (MCC)"},
        {"PRD", "Product code"},   {"SN", "Serial number"},   {"IMEI", "Device identity"},
        {"UN", "Storage identity"}, {"PN", "Phone number"},   {"CON", "Connection modes"},
        {"LOCK", "Lock"},          {"LIMIT", "Policy limit"}, {"SDP", "Security mode"},
        {"HVID", "Partitions"}};
    return labels;
}

// A profile name the phone can serve and that is safe as a local file name.
bool valid_profile_name(const std::string& n) {
    // The name goes between quotes into the AT+PROF request and, by default, into a local file
    // name. The character set keeps out quotes, line ends and path separators, and ".." is refused
    // apart because single dots are allowed.
    if (n.empty() || n.size() > 40 || n.find("..") != std::string::npos) return false;
    return std::all_of(n.begin(), n.end(), [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; });
}

// The phone's cells, escaped, in columns.
void print_table(const std::vector<std::vector<std::string>>& cells) {
    // Two passes are needed: the width of a column is known only after its last cell has been
    // escaped and measured. Rows may differ in length.
    std::vector<std::vector<std::string>> rows;
    std::vector<size_t> width;
    for (const auto& c : cells) {
        rows.emplace_back();
        for (size_t i = 0; i < c.size(); ++i) {
            rows.back().push_back(escape_text(c[i]));
            // Cells are visited from the left, so `width` is at most one entry short and a single
            // push_back is enough before width[i] is used.
            if (width.size() <= i) width.push_back(0);
            width[i] = std::max(width[i], text_width(rows.back()[i]));
        }
    }
    for (const auto& r : rows) {
        std::string line;
        for (size_t i = 0; i < r.size(); ++i) {
            line += r[i];
            // Pads to the widest cell plus two blanks: a cell of width 1 in a column of width 3
            // gets four. The last cell gets none, so lines have no trailing blanks.
            if (i + 1 < r.size()) line += std::string(width[i] - text_width(r[i]) + 2, ' ');
        }
        printf("%s\n", line.c_str());
    }
}

// The longest profile definition file taken: the phone's files are a few
// KiB of XML, and each 128 bytes cost a request.
constexpr long kMaxProfile = 1 << 20;
constexpr size_t kMaxChunk = 128;
// The most raw reads: an OBEX packet (raw --as-is) or a reply, and one read more.
constexpr size_t kMaxRaw = kMaxObexPacket + kMaxReply;

}  // namespace

// Splits NAME(VALUE) elements into pairs, in the order they came and with repeated names kept.
// Text that stops in the middle of an element yields the elements before it.
Fields parse_report(std::string_view report) {
    Fields out;
    size_t i = 0;
    while (i < report.size()) {
        while (i < report.size() && (report[i] == ';' || report[i] == '\r' || report[i] == '\n')) ++i;
        size_t open = report.find('(', i);
        if (open == std::string_view::npos) break;
        std::string name(report.substr(i, open - i));
        // A value ends at the ")" that closes the element: one followed by ";", a line end or the end.
        size_t close = open + 1;
        // Values may hold parentheses. In "PRD(A(1)B);" the first ")" is followed by "B" and is
        // passed over, the second by ";" and closes, which gives "A(1)B". npos is tested before
        // close + 1 is used as an index, since npos + 1 wraps to 0.
        for (;; ++close) {
            close = report.find(')', close);
            if (close == std::string_view::npos || close + 1 == report.size() || report[close + 1] == ';' ||
                report[close + 1] == '\r')
                break;
        }
        if (close == std::string_view::npos) break;
        out.emplace_back(name, std::string(report.substr(open + 1, close - open - 1)));
        i = close + 1;
        // The "#OK#" line is the report's trailer, not an element, so parsing ends there.
        if (starts_with(report.substr(i), "\r\n#OK#")) break;
    }
    return out;
}

namespace {

bool ends_with(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

bool starts_with_nocase(std::string_view s, std::string_view p) {
    if (s.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
        if (tolower(static_cast<unsigned char>(s[i])) != tolower(static_cast<unsigned char>(p[i]))) return false;
    return true;
}

std::string base64(std::string_view bytes) {
    // Base64 makes four characters of each three bytes begun, and EVP_EncodeBlock adds a NUL,
    // hence the + 1. Four bytes give (4 + 2) / 3 = 2 groups, so 8 characters and the NUL. The
    // count returned leaves the NUL out, and the resize below drops it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Bytes in a lossless form: base64, and the escaped text for people.
Json bytes_json(std::string_view bytes) {
    return Json{{"text", escape(bytes)}, {"base64", base64(bytes)}, {"length", bytes.size()}};
}

constexpr std::string_view kOkLine = "\r\nOK\r\n";
constexpr std::string_view kErrorLine = "\r\nERROR\r\n";

// A refusal in a handler's text: +CME ERROR, or a FAIL answer.
bool refused(std::string_view payload) {
    // A FAIL counts only at the very start or right after a colon, so the word elsewhere in a text
    // is no refusal.
    return payload.find("+CME ERROR") != std::string_view::npos || payload.find(":FAIL") != std::string_view::npos ||
           payload.rfind("FAIL", 0) == 0;
}

// The length of the whole OBEX response packets at the start of `b` when
// they are all of it so far (0 when `b` is no such thing).
size_t obex_length(std::string_view b) {
    // Walks packet by packet: a code byte with its top bit set, then a big-endian length that
    // includes these three header bytes. The bytes A0 00 03 are one whole packet and give 3; A0 00
    // 05 with nothing after it gives 0, as two bytes are still to come.
    size_t at = 0;
    while (at + 3 <= b.size() && static_cast<unsigned char>(b[at]) >= 0x80) {
        size_t len = (static_cast<unsigned char>(b[at + 1]) << 8) | static_cast<unsigned char>(b[at + 2]);
        // A length below 3 could not cover its own header, and a length of 0 would keep the loop
        // in place for ever.
        if (len < 3 || at + len > b.size()) return 0;
        at += len;
    }
    return at > 0 && at == b.size() ? at : 0;
}

}  // namespace

// Sends the bytes as given and collects the answer without knowing its shape beforehand. The loop
// reads until the buffer looks framed and the link falls quiet, and the chain after it sorts the
// buffer into a status, an exit code and a reason.
int cmd_raw(Session& s, const std::string& text) {
    std::string bad;
    // `bad` is not looked at here because the parse callback in register_query_commands has
    // already rejected a TEXT with a bad escape.
    std::string request = unescape(text, bad);
    // Restarting into download mode is never answered: a short wait tells.
    bool silent_by_design = starts_with_nocase(request, "AT+QRD?");
    Millis wait = silent_by_design ? std::min(s.left(), Millis(2000)) : s.left();
    // Bytes left from an earlier exchange would otherwise be read as the start of this answer.
    if (std::string stale = s.link.drain(); !stale.empty())
        s.verbose("varn-pc: skipped a late reply: " + escape_short(stale, kMaxReply));
    s.verbose("PC -> " + escape(request));
    // A request that switches the link, or OBEX driven by hand, leaves the
    // link relaying for the next program; any other awaits its answer.
    bool switches = !s.opt.check_link || request.find("DUXELSTART") != std::string::npos ||
                    request.find("duxelstart") != std::string::npos;
    // The note is made before the bytes go out, so it stands even when the send fails or no answer
    // comes.
    if (switches) s.note_relay();
    else s.note_request(request);
    if (!s.link.send(request)) {
        if (s.link.timed_out()) return s.fail(kExitTimeout, "the phone took no request in time (the link is stalled)");
        return s.fail(kExitNoDevice, "the device went away");
    }
    // The clock for the answer starts once the request is out, so the time spent sending is not
    // taken from `wait`.
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::string buf;
    bool timed_out = false, too_long = false;
    for (;;) {
        // A late reply to another request (an echo up to its framing) is skipped.
        while (!buf.empty() && (buf[0] == 'A' || buf[0] == 'a') && buf.compare(0, std::min(buf.size(), request.size()), request, 0, std::min(buf.size(), request.size())) != 0) {
            // Zero means that no whole foreign reply can be cut off yet. The buffer is then left
            // alone and the reads below add to it.
            size_t n = foreign_reply_length(buf);
            if (!n) break;
            s.verbose("varn-pc: skipped a late reply: " + escape_short(buf.substr(0, n), kMaxReply));
            buf.erase(0, n);
        }
        // Worked out anew each round, because more bytes can undo it: a buffer ending in an OK
        // line stops being framed when text follows, until the next OK line arrives. An ERROR line
        // counts only behind the echo of this request.
        bool framed = buf.rfind("NA", 0) == 0 || ends_with(buf, kOkLine) ||
                      (buf.rfind(request, 0) == 0 && ends_with(buf, kErrorLine)) || obex_length(buf) > 0;
        if (buf.size() > kMaxRaw) {
            too_long = true;
            break;
        }
        // Framed or not, the wait ends at the deadline.
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // A framed reply in hand at the deadline is a result, not a time-out.
            timed_out = !framed;
            break;
        }
        // Once framed, a little more time: some answers carry OK lines of their own.
        std::string more = s.link.receive(framed ? std::min(Millis(300), left) : left);
        // An empty read is judged in order: a lost link fails the command, silence after a framed
        // reply ends the reading, and anything else goes round again until the deadline.
        if (more.empty()) {
            if (s.link.gone()) return s.fail(kExitNoDevice, "the device went away");
            if (framed) break;
            continue;
        }
        buf += more;
    }
    s.verbose("PC <- " + escape_short(buf, kMaxReply));
    // Only a reply that came to its end leaves the link idle. After a time-out or an overlong
    // reply more bytes may still follow, and a switched link is left relaying.
    if (!timed_out && !too_long && !switches) s.note_idle();
    int rc = kExitOk;
    std::string status, why;
    if (too_long) {
        status = "too_long";
        rc = kExitOther;
        why = "the reply runs past " + std::to_string(kMaxRaw) + " bytes, more than any reply or OBEX packet holds: " +
              escape_short(buf);
        // Cut only after the message above has been built. The bound keeps the reply in the JSON
        // result to kMaxRaw bytes.
        buf.resize(kMaxRaw);
    } else if (timed_out && buf.empty() && silent_by_design) {
        // rc stays kExitOk, since silence is the expected outcome here. The reason is then passed
        // to s.progress at the end instead of s.fail.
        status = "no_reply";
        why = "no reply, as this request never has one (the phone restarts into download mode)";
    } else if (timed_out) {
        status = "timeout";
        rc = kExitTimeout;
        why = (buf.empty() ? "no reply in time (" : "incomplete reply in time (") + s.which_bound(wait) + ")" +
              (buf.empty() ? "" : ": " + escape_short(buf));
    } else if (obex_length(buf) > 0) {
        status = "obex";  // an OBEX response: the phone relays the link (raw --as-is)
    } else if (buf.rfind("NA", 0) == 0) {
        status = "not_supported";
        rc = kExitNA;
        why = "the phone does not know the request (NA)";
    } else if (buf.rfind(request, 0) == 0 && buf.compare(request.size(), kErrorLine.size(), kErrorLine) == 0) {
        status = "error";
        rc = kExitError;
        why = "the phone answered ERROR";
    } else if (buf.rfind(request, 0) == 0 || buf.rfind(kOkLine, 0) == 0 || ends_with(buf, kOkLine)) {
        // A view into buf, narrowed to the handler's own text: the echo goes first, then the OK
        // lines at the end, of which there may be several. "X" followed by two OK lines leaves
        // "X", and that is what refused() looks at.
        std::string_view payload(buf);
        if (payload.rfind(request, 0) == 0) payload.remove_prefix(request.size());
        while (ends_with(payload, kOkLine)) payload.remove_suffix(kOkLine.size());
        if (refused(payload)) {
            status = "refused";
            rc = kExitFail;
            why = "the phone refused: " + escape_short(payload);
        } else {
            status = "ok";
        }
    } else {
        status = "unframed";
        rc = kExitOther;
        why = "reply out of frame";
    }
    Json j{{"request", bytes_json(request)}, {"reply", bytes_json(buf)}, {"status", status}};
    // Without --json the reply is printed for failures too, ahead of the reason. With --json a
    // failure's result is kept in s.partial instead of being emitted.
    if (!s.opt.json) {
        // Of a reply too long to be one, its first bytes and its length.
        if (!buf.empty()) printf("%s\n", (too_long ? escape_short(buf, kMaxReply) : escape(buf)).c_str());
    } else if (rc == kExitOk) {
        s.emit(j);
    } else {
        s.partial = j;
    }
    if (rc != kExitOk) return s.fail(rc, why);
    if (!why.empty()) s.progress(why);
    return kExitOk;
}

// Asks until the report is something other than BUSY and parses it. `fields` is written only on
// success; on the other paths the failure has already been reported and the exit code is returned.
int device_report(Session& s, Fields& fields) {
    const std::string heading = "+DEVCONINFO: ";
    int backoff = 1;
    for (;;) {
        // The phone asks its apps (two seconds a broadcast) before it answers.
        Reply r = s.ask("AT+DEVCONINFO\r", text_payload, 20);
        if (r.status != Reply::Ok) return s.failure(r, "device report");
        // The exchange itself went well here, but the handler's text between the echo and the
        // final OK is empty.
        if (r.payload.empty()) return s.fail(kExitFail, "the phone sent no report (it cannot read its mounts)");
        if (!starts_with(r.payload, heading))
            return s.fail(kExitOther, "unexpected device report: " + escape_short(r.payload));
        // A view into r.payload, valid until this round ends. parse_report copies what it keeps.
        std::string_view report = std::string_view(r.payload).substr(heading.size());
        if (report != "BUSY") {
            fields = parse_report(report);
            return kExitOk;
        }
        // A BUSY answer comes at once: the last question is asked just before the bound.
        Millis pause = std::min<Millis>(std::chrono::seconds(backoff), s.left() - Millis(250));
        // The 250 ms held back are for the last question itself. With 3 s left and a backoff of 4
        // the pause is 2.75 s; with 250 ms or less left there is no room for another try.
        if (pause.count() <= 0)
            return s.fail(kExitTimeout, "the phone stayed busy (still starting up) until the time-out");
        char when[32];
        if (pause.count() % 1000 == 0) snprintf(when, sizeof when, "%lld s", static_cast<long long>(pause.count() / 1000));
        else snprintf(when, sizeof when, "%.1f s", static_cast<double>(pause.count()) / 1000);
        s.progress(std::string("phone busy; asking again in ") + when);
        std::this_thread::sleep_for(pause);
        // Successive pauses are 1, 2, 4 and 8 seconds, then stay at 8.
        backoff = std::min(backoff * 2, 8);
    }
}

namespace {

// "PDA/CSC/Phone/Contents": the four parts by name, and the text as it came.
Json version_json(const std::string& text) {
    // The four part names are present in every result. Unless the text splits into exactly four
    // parts they are null, so that no part is given under the wrong name: "A/B/C/D" fills all
    // four, "A/B" none.
    Json j{{"text", text}};
    std::vector<std::string> parts = split(text, '/');
    static const char* kNames[] = {"pda", "csc", "phone", "contents"};
    for (size_t i = 0; i < 4; ++i) j[kNames[i]] = parts.size() == 4 ? Json(parts[i]) : Json();
    return j;
}

// Gives most values as text under a stable key and turns the structured ones into lists, booleans
// or objects. A name sent twice keeps its last value, as the key is assigned again.
Json report_json(const Fields& report) {
    static const std::map<std::string, std::string> keys{
        {"MN", "model"},          {"BASE", "base"},                   {"MNC", "network_code"},
        {"MCC", "country_code"},  {"PRD", "product_code"},            {"SN", "serial_number"},
        {"IMEI", "device_identity"}, {"UN", "storage_identity"},      {"PN", "phone_number"},
        {"SDP", "security_mode"}};
    Json j = Json::object();
    for (const auto& [k, v] : report) {
        if (k == "VER") j["software_version"] = version_json(v);
        else if (k == "HIDVER") j["hidden_version"] = version_json(v);
        else if (k == "CON") {
            // The modes come as one comma-separated value and stay in the phone's order.
            Json modes = Json::array();
            for (const std::string& m : split(v, ',')) modes.push_back(m);
            j["connection_modes"] = modes;
        } else if (k == "LOCK") j["locked"] = v != "NONE";
        else if (k == "LIMIT") j["policy_limited"] = v == "TRUE";
        else if (k == "HVID") {
            Json parts = Json::array();
            for (const std::string& p : split(v, ',')) {
                // Items read "name:id". Without a colon the whole item is the name and the id is
                // an empty string, because substr(0, npos) takes everything.
                size_t colon = p.find(':');
                std::string id = colon == std::string::npos ? "" : p.substr(colon + 1);
                // At most nine digits are taken as a number, so stoul cannot overflow: "A:12"
                // gives the number 12, while ten digits or more, or any other character, stay
                // text.
                bool number = !id.empty() && id.size() < 10 && id.find_first_not_of("0123456789") == std::string::npos;
                parts.push_back(Json{{"name", p.substr(0, colon)}, {"id", number ? Json(std::stoul(id)) : Json(id)}});
            }
            j["partitions"] = parts;
        } else {
            auto it = keys.find(k);
            std::string key = it != keys.end() ? it->second : k;
            // A name not in the table becomes its own key in lower case, so an element new to this
            // program still shows up in the result.
            if (it == keys.end())
                for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            j[key] = v;
        }
    }
    return j;
}

}  // namespace

int cmd_info(Session& s) {
    Fields raw;
    // A non-zero code means that device_report has already told the failure, so it is only passed
    // on.
    if (int rc = device_report(s, raw)) return rc;
    if (s.opt.json) {
        s.emit(report_json(raw));
        return kExitOk;
    }
    Fields shown;
    for (auto& [k, v] : raw) {
        auto it = report_labels().find(k);
        shown.emplace_back(it != report_labels().end() ? it->second : k, v);
    }
    print_fields("Device", shown);
    return kExitOk;
}

int cmd_battery(Session& s) {
    Reply r = s.ask("AT+BATGETLEVEL?\r");
    if (r.status != Reply::Ok) return s.failure(r, "battery level");
    unsigned level = 0, mv = 0;
    // The "\r\n" in the format matches any run of white space. "BATGETLEVEL=5 VOLT=4012mV" fills
    // both values, and with fewer than two conversions the reply counts as unexpected.
    if (sscanf(r.payload.c_str(), "\r\nBATGETLEVEL=%u VOLT=%umV", &level, &mv) != 2)
        return s.fail(kExitOther, "unexpected battery reply: " + escape_short(r.payload));
    if (s.opt.json) s.emit(Json{{"level", level}, {"max_level", 6}, {"millivolts", mv}});
    else printf("Battery level %u of 6, %u mV\n", level, mv);
    return kExitOk;
}

namespace {

// A size as df prints it ("415M", "1.9G", "64K", "4096") in bytes; -1 when it is no size.
long long size_bytes(const std::string& text) {
    if (text.empty()) return -1;
    char* end = nullptr;
    // strtod reports a value out of range only through errno and does not clear it on success, so
    // an older error has to be wiped first.
    errno = 0;
    double v = strtod(text.c_str(), &end);
    if (end == text.c_str() || errno || v < 0) return -1;
    std::string unit(end);
    static const std::string kUnits = "KMGTP";
    double scale = 1;
    if (!unit.empty()) {
        size_t at = kUnits.find(static_cast<char>(toupper(static_cast<unsigned char>(unit[0]))));
        // After the number only a unit letter is allowed, alone or with a B: "64K" and "64KB"
        // pass, "64KiB" does not.
        if (at == std::string::npos || unit.size() > 2 || (unit.size() == 2 && toupper(static_cast<unsigned char>(unit[1])) != 'B'))
            return -1;
        // One factor of 1024 for each step along kUnits: "64K" gives 65536, and "1.9G" takes three
        // factors and rounds to 2040109466.
        for (size_t i = 0; i <= at; ++i) scale *= 1024;
    }
    return static_cast<long long>(v * scale + 0.5);
}

std::string column_key(std::string name) {
    // Lower-cases letters and turns everything but letters and digits into '_', so "Mounted on"
    // becomes "mounted_on". The names compared below are therefore in lower case.
    for (char& c : name) c = isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(tolower(static_cast<unsigned char>(c))) : '_';
    if (name == "blksize") return "block_size";
    if (name == "available" || name == "avail") return "free";
    return name;
}

}  // namespace

int cmd_storage(Session& s) {
    Reply r = s.ask("AT+SIZECHECK=\r");
    if (r.status != Reply::Ok) return s.failure(r, "storage sizes");
    // The bare OK line, without the request echoed before it, is how the phone says that the
    // measuring failed.
    if (r.raw == "\r\nOK\r\n") return s.fail(kExitFail, "the phone could not measure its storage");
    std::vector<std::vector<std::string>> rows;
    // Rows are separated by ';' and cells by ':', so "Filesystem:Size;/data:4G;" makes two rows of
    // two cells. The empty piece after a closing ';' is skipped.
    for (const std::string& line : split(r.payload, ';'))
        if (!line.empty()) rows.push_back(split(line, ':'));
    if (!s.opt.json) {
        print_table(rows);
        return kExitOk;
    }
    // The first row names the columns; the others are file systems, sizes in bytes.
    Json list = Json::array();
    std::vector<std::string> keys;
    // With no rows at all there are no keys, the loop below does not run and the list is emitted
    // empty.
    for (const std::string& h : rows.empty() ? std::vector<std::string>{} : rows[0]) keys.push_back(column_key(h));
    for (size_t i = 1; i < rows.size(); ++i) {
        Json row = Json::object();
        for (size_t c = 0; c < rows[i].size(); ++c) {
            // A cell beyond the header's last column still gets a key, numbered from 1: the fifth
            // cell under four headings is "column_5".
            std::string key = c < keys.size() ? keys[c] : "column_" + std::to_string(c + 1);
            const std::string& v = rows[i][c];
            // The first cell names the file system and stays text even when it looks like a size.
            if (c == 0 || key == "filesystem") {
                row[key] = v;
                continue;
            }
            long long n = size_bytes(v);
            // A cell that is no size, such as a mount point, is kept as the text it was.
            row[key] = n >= 0 ? Json(n) : Json(v);
        }
        list.push_back(row);
    }
    s.emit(Json{{"filesystems", list}});
    return kExitOk;
}

// Asks for one part, or for both when `which` is empty. An exchange that fails ends the command at
// once, while an answer that is refused or misshapen sets rc and lets the loop go on to the other
// part.
int cmd_service(Session& s, const std::string& which) {
    // The 1,1 line: fields by name, in the order the phone sends them.
    static const char* kFacts[] = {"model", "phone_number", "hardware_version", "pda_version", "pda_version_2",
                                   "radio_version", "storage_version", "hidden_version", "csc_version",
                                   "activation_date", "manufacture_date", "barcode", "serial_number",
                                   "device_identity"};
    // Runs parallel to kFacts, entry for entry, and both must keep 14 entries. Two labels may be
    // alike, but the JSON keys may not, or the second PDA version would overwrite the first.
    static const char* kLabels[] = {"Model", "Phone number", "Hardware version", "PDA version", "PDA version",
                                    "Radio version", "Storage version", "Hidden version", "CSC version",
                                    "Activation date", "Manufacture date", "Barcode", "Serial number",
                                    "Device identity"};
    Json out = Json::object();
    int rc = kExitOk;
    for (const std::string arg : {"1,1", "1,2"}) {
        if (!which.empty() && which != arg) continue;
        // 1,2 waits for the companion app: a broadcast and up to ten seconds.
        Reply r = s.ask("AT+SVCIFPGM=" + arg + "\r", text_payload, arg == "1,2" ? 20 : 10);
        if (r.status != Reply::Ok) return s.failure(r, "service information " + arg);
        std::string line = trim_crlf(r.payload);
        std::string head = "+SVCIFPGM:" + arg + ",";
        if (!starts_with(line, head)) {
            rc = s.fail(kExitFail, "service information " + arg + " refused: " + escape_short(trim_crlf(line)));
            continue;
        }
        std::vector<std::string> tokens = split(line.substr(head.size()), ',');
        // The text can end in an "OK" item of its own, which is no value. The line ends were
        // trimmed above, so the plain comparison matches.
        if (!tokens.empty() && tokens.back() == "OK") tokens.pop_back();
        Fields f;
        Json j = Json::object();
        if (arg == "1,1") {
            // model, number, seven versions joined by '/', activation date,
            // manufacture date/barcode/serial joined by '/', identity.
            std::vector<std::string> values;
            // Two plain items, seven versions, one date, three joined items and the identity make
            // 2 + 7 + 1 + 3 + 1 = 14 values. When any count is off, `values` stays empty and the
            // one test below catches it.
            if (tokens.size() == 6) {
                std::vector<std::string> versions = split(tokens[2], '/'), dates = split(tokens[4], '/');
                if (versions.size() == 7 && dates.size() == 3) {
                    values = {tokens[0], tokens[1]};
                    values.insert(values.end(), versions.begin(), versions.end());
                    values.push_back(tokens[3]);
                    values.insert(values.end(), dates.begin(), dates.end());
                    values.push_back(tokens[5]);
                }
            }
            if (values.size() != 14) {
                rc = s.fail(kExitOther, "unexpected service information 1,1: " + escape_short(line));
                continue;
            }
            for (size_t i = 0; i < 14; ++i) {
                j[kFacts[i]] = values[i];
                f.emplace_back(kLabels[i], values[i]);
            }
            out["facts"] = j;
        } else {
            Json values = Json::array();
            // These values have no names here, so they are told apart by position, counted from 1
            // in the text form.
            for (size_t i = 0; i < tokens.size(); ++i) {
                values.push_back(tokens[i]);
                f.emplace_back("Value " + std::to_string(i + 1), tokens[i]);
            }
            out["app_data"] = Json{{"values", values}};
        }
        // The text form prints each part as soon as it is in; the JSON form waits until both have
        // been asked.
        if (!s.opt.json) print_fields("Service information " + arg, f);
    }
    if (s.opt.json) {
        if (rc == kExitOk) s.emit(out);
        else s.partial = out;
    }
    return rc;
}

int cmd_profiles(Session& s) {
    Reply r = s.ask("AT+PROF=?\r", [](std::string_view rest) -> std::optional<size_t> {
        // The catalogue carries an OK line of its own before the framing's.
        std::optional<size_t> end = text_payload(rest);
        // Six is the length of that inner "\r\nOK\r\n", which thereby becomes part of the payload.
        return end ? std::optional<size_t>(*end + 6) : std::nullopt;
    });
    if (r.status != Reply::Ok) return s.failure(r, "profile catalogue");
    std::string list = r.payload;
    if (!starts_with(list, "+PROF:") || list.size() < 12)
        return s.fail(kExitOther, "unexpected catalogue: " + escape_short(list));
    // Drops the six bytes of "+PROF:" in front and the six of the inner OK line behind.
    // "+PROF:A,B\r\nOK\r\n" has 15 bytes, so three remain, "A,B". The length test above keeps
    // size() - 12 from wrapping.
    std::vector<std::string> names = split(list.substr(6, list.size() - 12), ',');
    if (s.opt.json) s.emit(Json{{"profiles", names}});
    else
        for (const auto& n : names) printf("%s\n", escape_text(n).c_str());
    return kExitOk;
}

// Asks for the file's size, which also rewinds the phone to its start, then asks for chunks until
// the phone says it is done. The data is gathered in memory and written once its length matches
// the size announced.
int cmd_pull(Session& s, const std::string& name, const std::string& out_path_arg) {
    if (!valid_profile_name(name))
        return s.fail(kExitUsage, "'" + name + "' is not a profile name (letters, digits, '_', '-', '.')");
    std::string out_path = out_path_arg.empty() ? name + ".xml" : out_path_arg;
    if (out_path == "-" && s.opt.json) return s.fail(kExitUsage, "-o -: standard output carries the JSON result");
    // Tested before the first request, so that an output that cannot be written does not cost a
    // whole transfer.
    if (std::string why = check_output_path(out_path); !why.empty()) return s.fail(kExitOther, "cannot write " + why);
    // A lost link may swallow a chunk request after the phone has counted it,
    // so a transfer that stalls starts over: each size request rewinds the phone.
    for (int attempt = 1;; ++attempt) {
        Reply r = s.ask("AT+PROF=\"" + name + "\"\r");
        // Declared inside the loop: each attempt starts empty, to match the phone, which starts
        // from the first byte again.
        std::string data;
        long size = -1;
        // A silent phone is worth another attempt only while the command has time left. Past that,
        // the time-out is reported as a failure like any other.
        bool stalled = r.status == Reply::Timeout && !s.expired();
        if (r.status == Reply::Ok) {
            if (sscanf(r.payload.c_str(), "+PROF:3GNORMAL,%ld,#OK#", &size) != 1 || size < 0)
                return s.fail(kExitFail, "the phone has no profile '" + name + "' (" + escape_short(trim_crlf(r.payload)) + ")");
            // Refused before the first chunk is asked for, so the bound limits both the memory
            // used and the number of requests.
            if (size > kMaxProfile)
                return s.fail(kExitOther, "the phone announces " + std::to_string(size) + " bytes for '" + name +
                                              "', more than the " + std::to_string(kMaxProfile) +
                                              " a profile definition file may have; nothing was fetched");
            s.verbose("varn-pc: " + name + ": " + std::to_string(size) + " bytes");
            ProgressBar bar(s, name);
            bar.show(0, static_cast<uint64_t>(size));
            for (;;) {
                // A chunk comes at once: a silence means a lost request.
                Reply c = s.ask("AT+PROF=CONTINUE\r", profile_chunk_length, 3, true);
                if (c.status == Reply::Timeout && !s.expired()) {
                    stalled = true;
                    break;
                }
                if (c.status != Reply::Ok) {
                    bar.finish();
                    return s.failure(c, "profile chunk");
                }
                // The phone's own end mark finishes the transfer, not the byte count. Even after
                // the last byte one more request is made to fetch it, and a file of size 0 gets it
                // at once.
                if (c.payload == "+PROF:OK\r\n") break;
                std::optional<std::string_view> chunk = profile_chunk_data(c.payload);
                if (!chunk) {
                    bar.finish();
                    return s.fail(kExitFail, "the phone refused a chunk: " + escape_short(trim_crlf(c.payload)));
                }
                if (chunk->size() > kMaxChunk) {
                    bar.finish();
                    return s.fail(kExitOther, "the phone sent a chunk of " + std::to_string(chunk->size()) +
                                                  " bytes; a chunk holds at most " + std::to_string(kMaxChunk));
                }
                data += *chunk;
                // Clamped, so the bar does not run past its total when more bytes come than were
                // announced.
                bar.show(std::min(data.size(), static_cast<size_t>(size)), static_cast<uint64_t>(size));
                // Stops at the first byte too many, so `data` exceeds the announced size by less
                // than one chunk even if the end mark never comes. The size comparison below then
                // reports it.
                if (data.size() > static_cast<size_t>(size)) break;
            }
            bar.finish();
            if (!stalled) {
                if (data.size() != static_cast<size_t>(size))
                    return s.fail(kExitOther, "size mismatch: announced " + std::to_string(size) + " bytes, received " +
                                                  std::to_string(data.size()));
                // The one place that writes the output, reached only with the full length in hand.
                // A stalled or short transfer does not get this far.
                if (std::string why = write_output(out_path, data); !why.empty())
                    return s.fail(kExitOther, "cannot write " + why);
                // With "-" as the output nothing more is printed, since standard output then
                // carries the file itself.
                if (s.opt.json) s.emit(Json{{"profile", name}, {"size", size}, {"file", out_path}});
                else if (out_path != "-") printf("%s: %ld bytes written to %s\n", name.c_str(), size, out_path.c_str());
                return kExitOk;
            }
        } else if (!stalled) {
            // Only silence is retried. Any other failure of the size request ends the command.
            return s.failure(r, "profile size");
        }
        // The third stall is final, so at most two restarts are made.
        if (attempt == 3) return s.fail(kExitTimeout, "the transfer of '" + name + "' stalled three times");
        s.progress("no answer from the phone; starting the transfer over");
    }
}

void register_query_commands(Commands& c) {
    // The option is bound to this string while arguments are parsed, and the command reads it
    // later, after this function has returned. The shared pointer held by the lambdas keeps it
    // alive until then.
    auto text = std::make_shared<std::string>();
    CLI::App* raw = c.add("raw", "send TEXT (escapes \\r \\n \\t \\xHH; no line end is added) and print the reply bytes, escaped",
                          {[text](Session& s) { return cmd_raw(s, *text); }, true, 15});
    raw->add_option("TEXT", *text, "the request")->required();
    // Runs when the sub-command's arguments have been parsed, so a bad escape is a usage error and
    // cmd_raw does not start. The unescaped text is thrown away here and made again there.
    raw->parse_complete_callback([text] {
        std::string bad;
        unescape(*text, bad);
        if (!bad.empty()) throw CLI::ValidationError("raw", "bad escape '" + bad + "'");
    });
    // Clearing check_link has a second effect: cmd_raw treats such a request as one that leaves
    // the link relaying and does not note it idle afterwards.
    raw->add_flag_callback("--as-is", [&opt = c.options()] { opt.check_link = false; },
                           "send even while the phone relays a sync (an OBEX session driven by hand): "
                           "the link is not checked first");
    c.add("info", "the device report (model, versions, identity, state)", {cmd_info, true, 60});
    c.add("battery", "battery level and voltage", {cmd_battery, true, 15});
    c.add("storage", "file-system sizes", {cmd_storage, true, 15});
    auto which = std::make_shared<std::string>();
    // WHICH is optional, and the string left empty is what tells cmd_service to ask for both
    // parts. The validator answers with an empty string to accept a value and with a message to
    // refuse it.
    c.add("service", "service information: 1,1 (service facts), 1,2 (the companion app's data); both by default",
          {[which](Session& s) { return cmd_service(s, *which); }, true, 40})
        ->add_option("WHICH", *which, "1,1 or 1,2")
        ->check(CLI::Validator(
            [](std::string& v) { return v == "1,1" || v == "1,2" ? std::string() : "'" + v + "' is not 1,1 or 1,2"; },
            "", "which"));
    c.add("profiles", "the sync profile catalogue", {cmd_profiles, true, 15});
    auto name = std::make_shared<std::string>(), out = std::make_shared<std::string>();
    CLI::App* pull = c.add("pull", "fetch a profile definition file (NAME.xml by default; -o - for standard output)",
                           {[name, out](Session& s) { return cmd_pull(s, *name, *out); }, true, 120});
    pull->add_option("NAME", *name, "the profile's name")->required();
    // Left empty when the option is not given, from which cmd_pull makes NAME.xml.
    pull->add_option("-o,--output", *out, "the file to write (- for standard output)")->type_name("FILE");
}

}  // namespace varn_pc
