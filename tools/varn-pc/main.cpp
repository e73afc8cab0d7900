// varn-pc: the PC-side client of the phone agent, over a serial device or TCP.
//
//   varn-pc [--device PATH | --tcp [HOST]:PORT] [--json] [--timeout S] [-v] COMMAND [ARGS]
//
// Exit codes: 0 done, 1 other failure, 2 usage, 3 no device, 4 time-out,
// 5 "NA" (unknown request), 6 ERROR, 7 FAIL (the phone refused).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check/check.h"
#include "pc.h"

namespace varn_pc {

bool Session::open() {
    if (opt.device.empty()) {
        fprintf(stderr, "varn-pc: no device: give --device PATH or --tcp [HOST]:PORT (or set VARN_PC_DEVICE)\n");
        return false;
    }
    std::string why = link.open(opt.device, opt.tcp);
    if (!why.empty()) fprintf(stderr, "varn-pc: cannot open %s\n", why.c_str());
    return why.empty();
}

Reply Session::ask(const std::string& request, const PayloadEnd& end, int timeout_s) {
    if (opt.verbose) fprintf(stderr, "PC -> %s\n", escape(request).c_str());
    Reply r = transact(link, request, end, Millis((opt.timeout_s ? opt.timeout_s : timeout_s) * 1000));
    if (opt.verbose) fprintf(stderr, "PC <- %s\n", escape(r.raw).c_str());
    return r;
}

int Session::failure(const Reply& r, const std::string& what) {
    switch (r.status) {
        case Reply::Ok: return kExitOk;
        case Reply::NA:
            fprintf(stderr, "varn-pc: %s: the phone does not know the request (NA)\n", what.c_str());
            return kExitNA;
        case Reply::Error:
            fprintf(stderr, "varn-pc: %s: the phone answered ERROR\n", what.c_str());
            return kExitError;
        case Reply::Timeout:
            fprintf(stderr, "varn-pc: %s: no complete answer in time%s\n", what.c_str(),
                    r.raw.empty() ? "" : (" (got " + escape(r.raw) + ")").c_str());
            return kExitTimeout;
        case Reply::Gone:
            fprintf(stderr, "varn-pc: %s: the device went away\n", what.c_str());
            return kExitNoDevice;
        case Reply::Garbled:
            fprintf(stderr, "varn-pc: %s: reply out of frame: %s\n", what.c_str(), escape(r.raw).c_str());
            return kExitOther;
    }
    return kExitOther;
}

void Session::progress(const std::string& text) { fprintf(stderr, "varn-pc: %s\n", text.c_str()); }

namespace {

// Length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
size_t utf8_length(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
    if (!n || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
    return n;
}

}  // namespace

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c >= 0x80 ? utf8_length(s, i) : 0;
        if (n) {  // text in UTF-8 stays as it is
            out.append(s.substr(i, n));
            i += n - 1;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {  // control characters, and bytes that are no text
            char u[8];
            snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void print_fields(const Options& o, const std::string& title, const Fields& f, const std::string& extra_json) {
    if (o.json) {
        std::string out = "{";
        for (size_t i = 0; i < f.size(); ++i) out += (i ? "," : "") + json_string(f[i].first) + ":" + json_string(f[i].second);
        if (!extra_json.empty()) out += (f.empty() ? "" : ",") + extra_json;
        printf("%s}\n", out.c_str());
        return;
    }
    size_t width = 0;
    for (auto& kv : f) width = std::max(width, kv.first.size());
    printf("%s\n", title.c_str());
    for (auto& [k, v] : f) printf("  %-*s  %s\n", static_cast<int>(width), k.c_str(), v.c_str());
}

}  // namespace varn_pc

namespace {

int usage() {
    fprintf(stderr,
            "usage: varn-pc [--device PATH | --tcp [HOST]:PORT] [--json] [--timeout S] [-v] COMMAND [ARGS]\n\n"
            "commands:\n"
            "  info             the device report (model, versions, identity, state)\n"
            "  battery          battery level and voltage\n"
            "  storage          file-system sizes\n"
            "  service [1,1|1,2]  service information (both by default)\n"
            "  profiles         the sync profile catalogue\n"
            "  pull NAME [-o FILE]  fetch a profile definition file (default NAME.xml)\n"
            "  pair             pair this PC with the phone (the phone must be unlocked)\n"
            "  auth             authenticate this PC with the key stored by pair\n"
            "  sync [--put FILE]... [--get NAME [-o FILE]]...  an OBEX session: list, put, get, disconnect\n"
            "  raw TEXT         send TEXT (escapes \\r \\n \\xHH) and print the reply bytes, escaped\n"
            "  check [--list] [--only GROUP|ID,...] [--allow-changes] [--wait S] [--junit FILE]\n"
            "                   the protocol conformance checks (exit 1 when one fails)\n\n"
            "exit codes: 0 done, 1 other failure, 2 usage, 3 no device, 4 time-out, 5 NA, 6 ERROR, 7 FAIL\n");
    return varn_pc::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace varn_pc;
    setvbuf(stdout, nullptr, _IOLBF, 0);  // results and progress lines keep their order
    Options o;
    if (const char* env = getenv("VARN_PC_DEVICE"); env && *env) o.device = env;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string a = argv[i];
        if (a == "--device" && i + 1 < argc) {
            o.device = argv[++i];
            o.tcp = false;
        } else if (a == "--tcp" && i + 1 < argc) {
            o.device = argv[++i];
            o.tcp = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--timeout" && i + 1 < argc) {
            o.timeout_s = atoi(argv[++i]);
            if (o.timeout_s <= 0) return usage();
        } else if (a == "-v" || a == "--verbose") {
            o.verbose = true;
        } else {
            return usage();
        }
    }
    if (i >= argc) return usage();
    std::string cmd = argv[i++];
    std::vector<std::string> args(argv + i, argv + argc);
    if (cmd == "check") {
        check::Settings cs;
        cs.target = o.device;
        cs.tcp = o.tcp;
        cs.verbose = o.verbose;
        bool list = false;
        std::string junit;
        for (size_t k = 0; k < args.size(); ++k) {
            const std::string& a = args[k];
            if (a == "--list") list = true;
            else if (a == "--allow-changes") cs.allow_changes = true;
            else if (a == "--json") o.json = true;
            else if (a == "--only" && k + 1 < args.size()) {
                std::string v = args[++k];
                for (size_t start = 0, comma; start <= v.size(); start = comma + 1) {
                    comma = v.find(',', start);
                    if (comma == std::string::npos) comma = v.size();
                    if (comma > start) cs.only.push_back(v.substr(start, comma - start));
                }
            } else if (a == "--junit" && k + 1 < args.size()) junit = args[++k];
            else if (a == "--wait" && k + 1 < args.size()) {
                cs.wait_s = atoi(args[++k].c_str());
                if (cs.wait_s <= 0) return usage();
            } else return usage();
        }
        return check::main(cs, list, o.json, junit);
    }
    static const char* known[] = {"info", "battery", "storage", "service", "profiles", "pull", "pair", "auth", "sync", "raw"};
    if (std::find_if(std::begin(known), std::end(known), [&](const char* k) { return cmd == k; }) == std::end(known))
        return usage();
    if ((cmd == "raw" && args.size() != 1) || (cmd == "pull" && args.size() != 1 && args.size() != 3) ||
        (cmd == "pull" && args.size() == 3 && args[1] != "-o") || (cmd == "service" && args.size() > 1) ||
        (cmd == "service" && args.size() == 1 && args[0] != "1,1" && args[0] != "1,2"))
        return usage();
    if (cmd != "raw" && cmd != "pull" && cmd != "service" && cmd != "sync" && !args.empty()) return usage();

    Session s(o);
    if (!s.open()) return kExitNoDevice;
    if (cmd == "raw") return cmd_raw(s, args[0]);
    if (cmd == "info") return cmd_info(s);
    if (cmd == "battery") return cmd_battery(s);
    if (cmd == "storage") return cmd_storage(s);
    if (cmd == "service") return cmd_service(s, args.empty() ? "" : args[0]);
    if (cmd == "profiles") return cmd_profiles(s);
    if (cmd == "pull") return cmd_pull(s, args[0], args.size() == 3 ? args[2] : "");
    if (cmd == "pair") return cmd_pair(s);
    if (cmd == "auth") return cmd_auth(s);
    return cmd_sync(s, args);
}
