// The query sub-commands: raw, info, battery, storage, service, profiles, pull.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <thread>

#include "pc.h"

namespace varn_pc {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == sep) {
            out.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

std::string trim_crlf(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
}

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
    if (n.empty() || n.size() > 40 || n.find("..") != std::string::npos) return false;
    return std::all_of(n.begin(), n.end(), [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; });
}

void print_table(const Options& o, const std::vector<std::vector<std::string>>& rows) {
    (void)o;
    std::vector<size_t> width;
    for (const auto& r : rows)
        for (size_t i = 0; i < r.size(); ++i) {
            if (width.size() <= i) width.push_back(0);
            width[i] = std::max(width[i], r[i].size());
        }
    for (const auto& r : rows) {
        std::string line;
        for (size_t i = 0; i < r.size(); ++i) {
            line += r[i];
            if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
        }
        printf("%s\n", line.c_str());
    }
}

}  // namespace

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
        for (;; ++close) {
            close = report.find(')', close);
            if (close == std::string_view::npos || close + 1 == report.size() || report[close + 1] == ';' ||
                report[close + 1] == '\r')
                break;
        }
        if (close == std::string_view::npos) break;
        out.emplace_back(name, std::string(report.substr(open + 1, close - open - 1)));
        i = close + 1;
        if (starts_with(report.substr(i), "\r\n#OK#")) break;
    }
    return out;
}

int cmd_raw(Session& s, const std::string& text) {
    std::string request = unescape(text);
    // Whatever the request, the reply is complete once framed; a little more
    // time catches the rest of answers that carry an OK line of their own.
    PayloadEnd end = [](std::string_view rest) -> std::optional<size_t> {
        return text_payload(rest);
    };
    int timeout = s.opt.timeout_s ? s.opt.timeout_s : 15;
    Reply r = transact(s.link, request, end, Millis(timeout * 1000));
    if (r.status != Reply::Timeout && r.status != Reply::Gone) {
        for (std::string more; !(more = s.link.receive(Millis(300))).empty();) r.raw += more;
    }
    const char* status = r.status == Reply::Ok      ? "OK"
                         : r.status == Reply::Error ? "ERROR"
                         : r.status == Reply::NA    ? "NA"
                         : r.status == Reply::Gone  ? "GONE"
                         : r.raw.empty()            ? "TIMEOUT"
                                                    : "UNFRAMED";
    if (s.opt.json)
        s.emitted = true, printf("{\"request\":%s,\"reply\":%s,\"status\":\"%s\"}\n", json_string(escape(request)).c_str(),
               json_string(escape(r.raw)).c_str(), status);
    else
        printf("%s\n", escape(r.raw).c_str());
    switch (r.status) {
        case Reply::Ok: return kExitOk;
        case Reply::Error: return kExitError;
        case Reply::NA: return kExitNA;
        case Reply::Gone: return kExitNoDevice;
        case Reply::Timeout: return r.raw.empty() ? kExitTimeout : kExitOk;  // an answer without framing
        case Reply::Garbled:
        case Reply::Relay: return kExitOther;
    }
    return kExitOther;
}

int device_report(Session& s, Fields& fields) {
    const std::string heading = "+DEVCONINFO: ";
    int total = s.opt.timeout_s ? s.opt.timeout_s : 60;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(total);
    int backoff = 1;
    for (;;) {
        // The phone asks its apps (two seconds a broadcast) before it answers.
        Reply r = s.ask("AT+DEVCONINFO\r", text_payload, 20);
        if (r.status != Reply::Ok) return s.failure(r, "device report");
        if (r.payload.empty()) {
            fprintf(stderr, "varn-pc: the phone sent no report (it cannot read its mounts)\n");
            return kExitFail;
        }
        if (!starts_with(r.payload, heading)) {
            fprintf(stderr, "varn-pc: unexpected device report: %s\n", escape(r.payload).c_str());
            return kExitOther;
        }
        std::string_view report = std::string_view(r.payload).substr(heading.size());
        if (report != "BUSY") {
            fields = parse_report(report);
            return kExitOk;
        }
        if (std::chrono::steady_clock::now() + std::chrono::seconds(backoff) >= deadline) {
            fprintf(stderr, "varn-pc: the phone stayed busy for %d s\n", total);
            return kExitTimeout;
        }
        s.progress("phone busy; asking again in " + std::to_string(backoff) + " s");
        std::this_thread::sleep_for(std::chrono::seconds(backoff));
        backoff = std::min(backoff * 2, 8);
    }
}

int cmd_info(Session& s) {
    Fields raw;
    if (int rc = device_report(s, raw)) return rc;
    Fields shown;
    for (auto& [k, v] : raw) {
        auto it = report_labels().find(k);
        shown.emplace_back(s.opt.json ? k : (it != report_labels().end() ? it->second : k), v);
    }
    print_fields(s.opt, "Device", shown);
    return kExitOk;
}

int cmd_battery(Session& s) {
    Reply r = s.ask("AT+BATGETLEVEL?\r");
    if (r.status != Reply::Ok) return s.failure(r, "battery level");
    unsigned level = 0, mv = 0;
    if (sscanf(r.payload.c_str(), "\r\nBATGETLEVEL=%u VOLT=%umV", &level, &mv) != 2) {
        fprintf(stderr, "varn-pc: unexpected battery reply: %s\n", escape(r.payload).c_str());
        return kExitOther;
    }
    if (s.opt.json) printf("{\"level\":%u,\"max_level\":6,\"millivolts\":%u}\n", level, mv);
    else printf("Battery level %u of 6, %u mV\n", level, mv);
    return kExitOk;
}

int cmd_storage(Session& s) {
    Reply r = s.ask("AT+SIZECHECK=\r");
    if (r.status != Reply::Ok) return s.failure(r, "storage sizes");
    if (r.raw == "\r\nOK\r\n") {
        fprintf(stderr, "varn-pc: the phone could not measure its storage\n");
        return kExitFail;
    }
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : split(r.payload, ';'))
        if (!line.empty()) rows.push_back(split(line, ':'));
    if (s.opt.json) {
        std::string out = "[";
        for (size_t i = 0; i < rows.size(); ++i) {
            out += i ? ",[" : "[";
            for (size_t j = 0; j < rows[i].size(); ++j) out += (j ? "," : "") + json_string(rows[i][j]);
            out += "]";
        }
        printf("{\"rows\":%s]}\n", out.c_str());
    } else {
        print_table(s.opt, rows);
    }
    return kExitOk;
}

int cmd_service(Session& s, const std::string& which) {
    static const char* kLabels11[] = {"Model", "Phone number", "Versions", "Activation date",
                                      "Manufacture date/barcode/serial", "Device identity"};
    static const char* kVersionLabels[] = {"Hardware", "PDA", "PDA", "Radio", "Storage", "Hidden", "CSC"};
    std::string json = "{";
    int rc = kExitOk;
    for (const std::string arg : {"1,1", "1,2"}) {
        if (!which.empty() && which != arg) continue;
        // 1,2 waits for the companion app: a broadcast and up to ten seconds.
        Reply r = s.ask("AT+SVCIFPGM=" + arg + "\r", text_payload, arg == "1,2" ? 20 : 10);
        if (r.status != Reply::Ok) return s.failure(r, "service information " + arg);
        std::string line = trim_crlf(r.payload);
        std::string head = "+SVCIFPGM:" + arg + ",";
        if (!starts_with(line, head)) {
            fprintf(stderr, "varn-pc: service information %s refused: %s\n", arg.c_str(), escape(line).c_str());
            rc = kExitFail;
            continue;
        }
        std::vector<std::string> tokens = split(line.substr(head.size()), ',');
        Fields f;
        if (arg == "1,1" && tokens.size() == 7 && tokens[6] == "OK") {
            for (size_t i = 0; i < 6; ++i) {
                if (i == 2) {
                    std::vector<std::string> v = split(tokens[2], '/');
                    for (size_t j = 0; j < v.size() && j < 7; ++j)
                        f.emplace_back(std::string(kVersionLabels[j]) + " version", v[j]);
                } else {
                    f.emplace_back(kLabels11[i], tokens[i]);
                }
            }
        } else {
            for (size_t i = 0; i + 1 < tokens.size() || (i < tokens.size() && tokens[i] != "OK"); ++i)
                f.emplace_back("Value " + std::to_string(i + 1), tokens[i]);
        }
        if (s.opt.json) {
            if (json.size() > 1) json += ",";
            json += json_string(arg) + ":[";
            for (size_t i = 0; i < tokens.size(); ++i) json += (i ? "," : "") + json_string(tokens[i]);
            json += "]";
        } else {
            print_fields(s.opt, "Service information " + arg, f);
        }
    }
    if (s.opt.json) printf("%s}\n", json.c_str());
    return rc;
}

int cmd_profiles(Session& s) {
    Reply r = s.ask("AT+PROF=?\r", [](std::string_view rest) -> std::optional<size_t> {
        // The catalogue carries an OK line of its own before the framing's.
        std::optional<size_t> end = text_payload(rest);
        return end ? std::optional<size_t>(*end + 6) : std::nullopt;
    });
    if (r.status != Reply::Ok) return s.failure(r, "profile catalogue");
    std::string list = r.payload;
    if (!starts_with(list, "+PROF:") || list.size() < 12) {
        fprintf(stderr, "varn-pc: unexpected catalogue: %s\n", escape(list).c_str());
        return kExitOther;
    }
    std::vector<std::string> names = split(list.substr(6, list.size() - 12), ',');
    if (s.opt.json) {
        std::string out;
        for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + json_string(names[i]);
        printf("{\"profiles\":[%s]}\n", out.c_str());
    } else {
        for (const auto& n : names) printf("%s\n", n.c_str());
    }
    return kExitOk;
}

namespace {

// "+PROF:" n "," n bytes "#OK#\r\n" | "+PROF:OK\r\n" | "+CME ERROR:2000\r\n"
std::optional<size_t> chunk_payload(std::string_view rest) {
    if (starts_with(rest, "+CME ERROR")) return text_payload(rest);
    if (rest.size() < 8) return std::nullopt;
    if (starts_with(rest, "+PROF:OK\r\n")) return 10;
    if (!starts_with(rest, "+PROF:")) return text_payload(rest);
    size_t comma = rest.find(',', 6);
    if (comma == std::string_view::npos) return rest.size() > 12 ? text_payload(rest) : std::nullopt;
    size_t n = 0;
    for (size_t i = 6; i < comma; ++i) {
        if (!isdigit(static_cast<unsigned char>(rest[i]))) return text_payload(rest);
        n = n * 10 + static_cast<size_t>(rest[i] - '0');
    }
    return comma + 1 + n + 6;
}

class ProgressBar {
public:
    ProgressBar(const Session& s, size_t total) : tty_(isatty(STDERR_FILENO) && !s.opt.json), total_(total) {}
    void show(size_t done) {
        if (!tty_) return;
        int width = 30;
        int filled = total_ ? static_cast<int>(done * static_cast<size_t>(width) / total_) : width;
        fprintf(stderr, "\r[%s%s] %zu/%zu bytes", std::string(static_cast<size_t>(filled), '#').c_str(),
                std::string(static_cast<size_t>(width - filled), '.').c_str(), done, total_);
        fflush(stderr);
    }
    void finish() {
        if (tty_) fprintf(stderr, "\n");
    }

private:
    bool tty_;
    size_t total_;
};

}  // namespace

int cmd_pull(Session& s, const std::string& name, const std::string& out_path_arg) {
    if (!valid_profile_name(name)) {
        fprintf(stderr, "varn-pc: '%s' is not a profile name (letters, digits, '_', '-', '.')\n", name.c_str());
        return kExitUsage;
    }
    std::string out_path = out_path_arg.empty() ? name + ".xml" : out_path_arg;
    // A lost link may swallow a chunk request after the phone has counted it,
    // so a transfer that stalls starts over: each size request rewinds the phone.
    for (int attempt = 1;; ++attempt) {
        Reply r = s.ask("AT+PROF=\"" + name + "\"\r");
        std::string data;
        long size = -1;
        bool stalled = r.status == Reply::Timeout;
        if (r.status == Reply::Ok) {
            if (sscanf(r.payload.c_str(), "+PROF:3GNORMAL,%ld,#OK#", &size) != 1 || size < 0) {
                fprintf(stderr, "varn-pc: the phone has no profile '%s' (%s)\n", name.c_str(),
                        escape(trim_crlf(r.payload)).c_str());
                return kExitFail;
            }
            s.progress(name + ": " + std::to_string(size) + " bytes");
            ProgressBar bar(s, static_cast<size_t>(size));
            bar.show(0);
            for (;;) {
                // A chunk comes at once: a silence means a lost request.
                Reply c = s.ask("AT+PROF=CONTINUE\r", chunk_payload, 3, true);
                if (c.status == Reply::Timeout) {
                    stalled = true;
                    break;
                }
                if (c.status != Reply::Ok) return s.failure(c, "profile chunk");
                if (c.payload == "+PROF:OK\r\n") break;
                size_t comma = c.payload.find(',');
                if (!starts_with(c.payload, "+PROF:") || comma == std::string::npos ||
                    c.payload.compare(c.payload.size() - 6, 6, "#OK#\r\n") != 0) {
                    fprintf(stderr, "varn-pc: the phone refused a chunk: %s\n", escape(trim_crlf(c.payload)).c_str());
                    return kExitFail;
                }
                data += c.payload.substr(comma + 1, c.payload.size() - comma - 7);
                bar.show(std::min(data.size(), static_cast<size_t>(size)));
                if (data.size() > static_cast<size_t>(size)) break;
            }
            bar.finish();
            if (!stalled) {
                if (data.size() != static_cast<size_t>(size)) {
                    fprintf(stderr, "varn-pc: size mismatch: announced %ld bytes, received %zu\n", size, data.size());
                    return kExitOther;
                }
                std::string tmp = out_path + ".part";
                UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                bool ok = fd && write(fd.get(), data.data(), data.size()) == static_cast<ssize_t>(data.size());
                ok = fd.reset() == 0 && ok && rename(tmp.c_str(), out_path.c_str()) == 0;
                if (!ok) {
                    fprintf(stderr, "varn-pc: cannot write %s: %s\n", out_path.c_str(), strerror(errno));
                    unlink(tmp.c_str());
                    return kExitOther;
                }
                if (s.opt.json)
                    printf("{\"profile\":%s,\"size\":%ld,\"file\":%s}\n", json_string(name).c_str(), size,
                           json_string(out_path).c_str());
                else
                    printf("%s: %ld bytes written to %s\n", name.c_str(), size, out_path.c_str());
                return kExitOk;
            }
        } else if (!stalled) {
            return s.failure(r, "profile size");
        }
        if (attempt == 3) {
            fprintf(stderr, "varn-pc: the transfer of '%s' stalled three times\n", name.c_str());
            return kExitTimeout;
        }
        s.progress("no answer from the phone; starting the transfer over");
    }
}

void register_query_commands(Commands& c) {
    auto text = std::make_shared<std::string>();
    c.add("raw", "send TEXT (escapes \\r \\n \\t \\xHH; no line end is added) and print the reply bytes, escaped",
          {[text](Session& s) { return cmd_raw(s, *text); }, true, 15})
        ->add_option("TEXT", *text, "the request")
        ->required();
    c.add("info", "the device report (model, versions, identity, state)", {cmd_info, true, 60});
    c.add("battery", "battery level and voltage", {cmd_battery, true, 15});
    c.add("storage", "file-system sizes", {cmd_storage, true, 15});
    auto which = std::make_shared<std::string>();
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
    pull->add_option("-o,--output", *out, "the file to write (- for standard output)")->type_name("FILE");
}

}  // namespace varn_pc
