// sync: switches the link to the phone's OBEX server (AT+SYNCML=DUXELSTART,
// which the phone does not answer: the next bytes are the server's) and runs
// an OBEX session over it: connect, list the folder, put, get, disconnect.
// The disconnect hands the link back to the AT commands.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "pc.h"

#if VARN_PC_OBEX
#include "obex_client.h"
#endif

namespace varn_pc {

namespace {

struct Step {
    enum Kind { List, Put, Get, Delete, Mkdir, Cd } kind;
    std::string name;   // the object or folder on the phone
    std::string local;  // the file on the PC (put, get)
    bool local_given = false;
};

struct Transfer {
    std::string name;   // the object's name on the phone
    std::string local;  // the file on the PC
};

// The last element of a path: objects on the phone are named by it alone.
std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool valid_object_name(const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

}  // namespace

int cmd_sync(Session& s, const std::vector<Step>& steps);

void register_sync_command(Commands& c) {
    struct Args {
        std::vector<std::string> put, get, out, del, mkdir, cd;
        bool list = false;
    };
    auto a = std::make_shared<Args>();
    auto steps = std::make_shared<std::vector<Step>>();
    CLI::App* sub = c.add("sync",
                          "an OBEX session with the phone's server: the steps in the order given "
                          "(the folder is listed when none is given), then Disconnect",
                          {[steps](Session& s) { return cmd_sync(s, *steps); }, true, 60});
    auto* put = sub->add_option("--put", a->put, "push FILE into the current folder (under its own name)")->type_name("FILE");
    auto* get = sub->add_option("--get", a->get, "fetch NAME from the current folder (into NAME, or -o FILE)")->type_name("NAME");
    auto* out = sub->add_option("-o,--output", a->out, "where the --get before it writes (- for standard output)")->type_name("FILE");
    auto* del = sub->add_option("--delete", a->del, "delete NAME in the current folder")->type_name("NAME");
    auto* mk = sub->add_option("--mkdir", a->mkdir, "create the folder NAME in the current folder")->type_name("NAME");
    auto* cd = sub->add_option("--cd", a->cd, "change folder: NAME, .. (the parent) or / (the top)")->type_name("FOLDER");
    auto* ls = sub->add_flag("--list", a->list, "list the current folder");
    for (CLI::Option* o : {put, get, out, del, mk, cd}) o->take_all()->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    (void)ls;
    // The steps in the order of the command line.
    sub->parse_complete_callback([sub, a, steps, put, get, out, del, mk, cd, ls] {
        steps->clear();
        std::map<CLI::Option*, size_t> used;
        for (CLI::Option* o : sub->parse_order()) {
            size_t i = used[o]++;
            if (o == ls) {
                steps->push_back({Step::List, "", ""});
                continue;
            }
            const std::vector<std::string>& values = o == put ? a->put : o == get ? a->get : o == out ? a->out
                                                     : o == del ? a->del : o == mk ? a->mkdir : a->cd;
            if (i >= values.size()) continue;
            const std::string& v = values[i];
            if (o == out) {
                if (steps->empty() || steps->back().kind != Step::Get || steps->back().local_given)
                    throw CLI::ValidationError("-o", "'" + v + "' must follow a --get NAME");
                steps->back().local = v;
                steps->back().local_given = true;
            } else if (o == put) {
                steps->push_back({Step::Put, base_name(v), v});
            } else if (o == get) {
                steps->push_back({Step::Get, v, v});
            } else {
                steps->push_back({o == del ? Step::Delete : o == mk ? Step::Mkdir : Step::Cd, v, ""});
            }
        }
        if (steps->empty()) steps->push_back({Step::List, "", ""});
    });
}

int cmd_sync(Session& s, const std::vector<Step>& steps) {
    std::vector<std::string> args;
    for (const Step& st : steps) {
        if (st.kind == Step::Put) args.insert(args.end(), {"--put", st.local});
        if (st.kind == Step::Get) args.insert(args.end(), {"--get", st.name, "-o", st.local});
    }
    std::vector<Transfer> puts, gets;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--put" && i + 1 < args.size()) {
            puts.push_back({base_name(args[i + 1]), args[i + 1]});
            ++i;
        } else if (args[i] == "--get" && i + 1 < args.size()) {
            gets.push_back({args[i + 1], args[i + 1]});
            ++i;
            if (i + 2 < args.size() && args[i + 1] == "-o") {
                gets.back().local = args[i + 2];
                i += 2;
            }
        } else {
            fprintf(stderr, "usage: varn-pc sync [--put FILE]... [--get NAME [-o FILE]]...\n");
            return kExitUsage;
        }
    }
    for (const auto& t : puts) {
        if (!valid_object_name(t.name)) {
            fprintf(stderr, "varn-pc: cannot push '%s'\n", t.local.c_str());
            return kExitUsage;
        }
    }
    for (const auto& t : gets) {
        if (!valid_object_name(t.name)) {
            fprintf(stderr, "varn-pc: '%s' is not an object name (one path element)\n", t.name.c_str());
            return kExitUsage;
        }
    }
    // Read what is to be pushed before the link changes hands.
    std::vector<std::string> bodies;
    for (const auto& t : puts) {
        std::ifstream in(t.local, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        if (!in.good() && !in.eof()) {
            fprintf(stderr, "varn-pc: cannot read %s\n", t.local.c_str());
            return kExitOther;
        }
        bodies.push_back(ss.str());
    }

#if VARN_PC_OBEX
    s.link.drain();
    if (s.opt.verbose) fprintf(stderr, "PC -> AT+SYNCML=DUXELSTART\\r\n");
    if (!s.link.send("AT+SYNCML=DUXELSTART\r")) {
        fprintf(stderr, "varn-pc: the device went away\n");
        return kExitNoDevice;
    }
    // The phone drops what comes before its server has connected, and the
    // PC's first request must reach it alone: give the server time to come up.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    varn_obex::Client obex(s.link.fd());
    obex.set_timeout(s.left());
    auto fail = [&](const std::string& what) {
        fprintf(stderr, "varn-pc: %s: %s\n", what.c_str(), obex.error().c_str());
        int rc = obex.response() == -1 ? kExitTimeout : kExitOther;
        obex.disconnect();  // hands the link back to the AT commands when the server still listens
        return rc;
    };
    if (!obex.connect()) return fail("OBEX connect");
    s.progress("OBEX session open");

    std::vector<varn_obex::Entry> entries;
    if (!obex.list_folder(entries)) return fail("folder listing");
    std::string json = "{\"listing\":[";
    if (!s.opt.json) printf("Folder on the phone:\n");
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (s.opt.json)
            json += std::string(i ? "," : "") + "{\"name\":" + json_string(e.name) + ",\"folder\":" +
                    (e.folder ? "true" : "false") + ",\"size\":" + std::to_string(e.size) + "}";
        else if (e.folder)
            printf("  %s/\n", e.name.c_str());
        else
            printf("  %-30s %llu bytes\n", e.name.c_str(), static_cast<unsigned long long>(e.size));
    }
    json += "],\"put\":[";
    for (size_t i = 0; i < puts.size(); ++i) {
        if (!obex.put(puts[i].name, bodies[i])) return fail("put " + puts[i].name);
        if (s.opt.json) json += std::string(i ? "," : "") + "{\"name\":" + json_string(puts[i].name) + ",\"size\":" +
                                std::to_string(bodies[i].size()) + "}";
        else printf("Put %s (%zu bytes)\n", puts[i].name.c_str(), bodies[i].size());
    }
    json += "],\"get\":[";
    for (size_t i = 0; i < gets.size(); ++i) {
        std::string body;
        if (!obex.get(gets[i].name, body)) return fail("get " + gets[i].name);
        const std::string& path = gets[i].local;
        std::string tmp = path + ".part";
        UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        bool ok = fd && write(fd.get(), body.data(), body.size()) == static_cast<ssize_t>(body.size());
        ok = fd.reset() == 0 && ok && rename(tmp.c_str(), path.c_str()) == 0;
        if (!ok) {
            fprintf(stderr, "varn-pc: cannot write %s: %s\n", path.c_str(), strerror(errno));
            unlink(tmp.c_str());
            obex.disconnect();
            return kExitOther;
        }
        if (s.opt.json) json += std::string(i ? "," : "") + "{\"name\":" + json_string(gets[i].name) + ",\"size\":" +
                                std::to_string(body.size()) + ",\"file\":" + json_string(path) + "}";
        else printf("Got %s (%zu bytes) into %s\n", gets[i].name.c_str(), body.size(), path.c_str());
    }
    if (!obex.disconnect()) return fail("OBEX disconnect");
    s.progress("OBEX session closed");
    if (s.opt.json) printf("%s]}\n", json.c_str());
    return kExitOk;
#else
    (void)s;
    fprintf(stderr, "varn-pc: this build has no OBEX client (openobex was not found)\n");
    return kExitOther;
#endif
}

}  // namespace varn_pc
