// pair and auth: the handshake that makes the phone trust this PC.
//
// Pairing: AT+DEVAUTH until the phone is unlocked, then AT+CERTKEY hands out
// 16 random bytes (the fake key); phone and PC both derive the real key as
// SHA-1 of the fake key and the phone's identity. The PC keeps it in its
// config folder, one file per phone (named by serial number), mode 0600.
// Authentication: AT+SECUKEY hands out a 16-byte challenge; AT+AUTHKEY=
// answers SHA-1 of real key and challenge.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <thread>

#include "pc.h"
#include "protocol.h"

namespace varn_pc {

namespace {

using Key = std::string;  // 20 raw bytes

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(std::string_view text) {
    std::string out;
    auto v = [](char c) { return c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        if (!isxdigit(static_cast<unsigned char>(text[i])) || !isxdigit(static_cast<unsigned char>(text[i + 1])))
            return "";
        out += static_cast<char>(v(text[i]) * 16 + v(text[i + 1]));
    }
    return out;
}

std::string config_dir() {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/varn-pc";
    const char* home = getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.config/varn-pc";
}

// The phone's serial number as a file name: anything but letters, digits,
// '.', '_' and '-' becomes '_', so no reply can name another path, and
// past 64 characters it is cut (serial numbers are far shorter).
std::string key_file_name(const std::string& serial) {
    std::string name;
    for (char c : serial.substr(0, 64))
        name += isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ? c : '_';
    if (name.empty() || name[0] == '.') name = "_" + name;
    return name + ".key";
}

// Makes the key folder and checks that a key can be written there, before
// the phone is asked for a new key (which replaces the one it has).
std::string check_key_folder() {
    std::string dir = config_dir();
    std::string parent = dir.substr(0, dir.rfind('/'));
    mkdir(parent.c_str(), 0700);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return dir + ": " + strerror(errno);
    std::string probe = dir + "/.write-test-" + std::to_string(getpid());
    UniqueFd fd(open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return dir + ": " + strerror(errno);
    fd.reset();
    unlink(probe.c_str());
    return "";
}

std::string store_key(const std::string& serial, const Key& key, std::string& path) {
    std::string dir = config_dir();
    path = dir + "/" + key_file_name(serial);
    std::string tmp = path + ".tmp";
    unlink(tmp.c_str());
    UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return dir + ": " + strerror(errno);
    std::string text = hex(key) + "\n";
    bool ok = fchmod(fd.get(), 0600) == 0 && write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int err = errno;
    ok = fd.reset() == 0 && ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return path + ": " + strerror(err ? err : errno);
    }
    return "";
}

// The stored key, or why it cannot be used.
std::string load_key(const std::string& path, Key& key) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return "cannot read the key file " + path + ": " + strerror(errno);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "the key file " + path + " is not a regular file";
    if (st.st_mode & 077) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "the key file " + path + " may be read by others (mode " + mode + "); make it private with 'chmod 600 " +
               path + "'";
    }
    if (st.st_uid != geteuid()) return "the key file " + path + " belongs to another user";
    char buf[64];
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) return "cannot read the key file " + path + ": " + strerror(errno);
    std::string_view text(buf, static_cast<size_t>(n));
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    key = text.size() == 40 ? unhex(text) : "";
    if (key.size() != 20) return "the key file " + path + " is damaged (it must hold 40 hexadecimal digits); pair again";
    return "";
}

std::vector<std::string> stored_keys() {
    std::vector<std::string> out;
    UniqueDir d(opendir(config_dir().c_str()));
    if (!d) return out;
    while (dirent* e = readdir(d.get())) {
        std::string n = e->d_name;
        if (n.size() > 4 && n[0] != '.' && n.compare(n.size() - 4, 4, ".key") == 0) out.push_back(n.substr(0, n.size() - 4));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string field(const Fields& f, const std::string& name) {
    for (auto& [k, v] : f)
        if (k == name) return v;
    return "";
}

// What the phone put after the fake key, most likely first: the IMEI (15
// bytes, zero-filled), the MEID (14 bytes) on the one model that prefers it
// or on phones without IMEI, else the serial number. The report shows the
// first identity the phone has, so the candidates are told apart by trying them.
std::vector<std::string> identity_candidates(const Fields& report) {
    std::string id = field(report, "IMEI"), model = field(report, "MN"), serial = field(report, "SN");
    auto fixed = [](std::string v, size_t n) {
        v.resize(n, '\0');
        return v;
    };
    std::vector<std::string> c;
    if (starts_with(model, "QRT-B731K")) c.push_back(fixed(id, 14));
    if (!id.empty()) {
        if (id.size() == 14) c.push_back(fixed(id, 14));
        c.push_back(fixed(id, 15));
        c.push_back(fixed(id, 14));
    }
    c.push_back(serial.empty() ? " " : serial);
    std::vector<std::string> unique;
    for (auto& v : c)
        if (std::find(unique.begin(), unique.end(), v) == unique.end()) unique.push_back(v);
    return unique;
}

// AT+SECUKEY then AT+AUTHKEY= with `key`: kExitOk when the phone accepts it.
int authenticate(Session& s, const Key& key) {
    Reply c = s.ask("AT+SECUKEY\r", key_payload("+SECUKEY:"));
    if (c.status != Reply::Ok) return s.failure(c, "challenge");
    if (c.payload.size() != 29 || !starts_with(c.payload, "+SECUKEY:\""))
        return s.fail(kExitOther, "unexpected challenge reply: " + escape_short(c.payload));
    std::string challenge = c.payload.substr(10, 16);
    // One byte the phone does not look at, then the 20-byte answer.
    std::string request = "AT+AUTHKEY=\"" + auth_response(key, challenge) + "\r";
    // A successful check is announced to the companion app (two seconds).
    Reply a = s.ask(request, text_payload, 15);
    if (a.status != Reply::Ok) return s.failure(a, "authentication");
    if (a.payload == "+AUTHKEY:SUCCESS\r\n") return kExitOk;
    if (a.payload == "+AUTHKEY:FAIL\r\n") return kExitFail;
    return s.fail(kExitOther, "unexpected authentication reply: " + escape_short(a.payload));
}

}  // namespace

int cmd_pair(Session& s) {
    Fields report;
    if (int rc = device_report(s, report)) return rc;
    std::string serial = field(report, "SN");
    // The phone forgets its old key when it hands out a new one: first make
    // sure the new one can be kept.
    if (std::string why = check_key_folder(); !why.empty())
        return s.fail(kExitOther, "cannot store a key in " + why + "; nothing was asked of the phone");

    // The phone says SUCCESS once its owner has unlocked it.
    for (bool first = true;; first = false) {
        Reply r = s.ask("AT+DEVAUTH\r", text_payload, 10);
        if (r.status == Reply::Ok && r.payload == "+DEVAUTH:SUCCESS\r\n") break;
        if (r.status != Reply::Ok && r.status != Reply::Timeout) return s.failure(r, "authorisation");
        Millis pause = std::min(Millis(1000), s.left() - Millis(250));
        if (pause.count() <= 0) return s.fail(kExitTimeout, "the phone was not unlocked in time");
        if (first) s.progress("unlock the phone to pair with this PC; waiting");
        std::this_thread::sleep_for(pause);
    }
    Reply k = s.ask("AT+CERTKEY\r", key_payload("+CERTKEY:"));
    if (k.status != Reply::Ok) return s.failure(k, "pairing key");
    if (k.payload == "+CERTKEY:FAIL\r\n") return s.fail(kExitFail, "the phone refused to pair");
    if (k.payload.size() != 29 || !starts_with(k.payload, "+CERTKEY:\""))
        return s.fail(kExitOther, "unexpected pairing reply: " + escape_short(k.payload));
    std::string fake = k.payload.substr(10, 16);
    // The phone keeps its new key from now on: the likeliest one is stored at
    // once, so that a time-out in the confirmation loses nothing.
    std::vector<std::string> ids = identity_candidates(report);
    std::string path;
    if (std::string why = store_key(serial, real_key(fake, ids.front()), path); !why.empty())
        return s.fail(kExitOther, "cannot store the key: " + why);
    Key real;
    for (const std::string& id : ids) {
        Key candidate = real_key(fake, id);
        int rc = authenticate(s, candidate);
        if (rc == kExitOk) {
            real = candidate;
            break;
        }
        if (rc != kExitFail) {
            s.progress("the phone has a new key; the one stored in " + path +
                       " is the likeliest but was not confirmed ('varn-pc auth' tells)");
            return rc;
        }
    }
    if (real.empty()) return s.fail(kExitFail, "no identity the phone reports gives the key it stored");
    if (real != real_key(fake, ids.front())) {
        if (std::string why = store_key(serial, real, path); !why.empty())
            return s.fail(kExitOther, "cannot store the key: " + why);
    }
    if (s.opt.json)
        s.emit(Json{{"paired", true}, {"model", field(report, "MN")}, {"serial_number", serial}, {"key_file", path}});
    else
        printf("Paired with %s (serial %s); key stored in %s\n", escape_text(field(report, "MN")).c_str(),
               escape_text(serial).c_str(), terminal_safe(path).c_str());
    return kExitOk;
}

namespace {

// The phone's serial number, from the service facts (quick) or the device report.
std::vector<std::string> phone_serials(Session& s) {
    std::vector<std::string> out;
    Reply r = s.ask("AT+SVCIFPGM=1,1\r", text_payload, 5);
    const std::string head = "+SVCIFPGM:1,1,";
    if (r.status == Reply::Ok && starts_with(r.payload, head)) {
        std::vector<std::string> tokens;
        std::string rest = r.payload.substr(head.size());
        for (size_t at = 0, comma; at <= rest.size(); at = comma + 1) {
            comma = rest.find(',', at);
            if (comma == std::string::npos) comma = rest.size();
            tokens.push_back(rest.substr(at, comma - at));
        }
        if (tokens.size() >= 6) out.push_back(tokens[4].substr(tokens[4].rfind('/') + 1));
    }
    return out;
}

}  // namespace

int cmd_auth(Session& s) {
    std::vector<std::string> keys = stored_keys();
    if (keys.empty()) return s.fail(kExitFail, "this PC is not paired with the phone; run 'varn-pc pair' first");
    // The key is the one stored for this phone, never another phone's.
    std::string serial;
    for (const std::string& candidate : phone_serials(s))
        if (std::find(keys.begin(), keys.end(), key_file_name(candidate).substr(0, key_file_name(candidate).size() - 4)) != keys.end())
            serial = candidate;
    if (serial.empty()) {
        Fields report;
        if (int rc = device_report(s, report)) return rc;
        serial = field(report, "SN");
        std::string name = key_file_name(serial);
        if (std::find(keys.begin(), keys.end(), name.substr(0, name.size() - 4)) == keys.end()) {
            std::string list;
            for (const std::string& k : keys) list += (list.empty() ? "" : ", ") + k;
            return s.fail(kExitFail, "this PC has no key for this phone (serial " + escape_short(serial) +
                                         "; keys are stored for " + list + "); run 'varn-pc pair'");
        }
    }
    std::string path = config_dir() + "/" + key_file_name(serial);
    Key key;
    if (std::string why = load_key(path, key); !why.empty()) return s.fail(kExitFail, why);
    int rc = authenticate(s, key);
    if (rc == kExitFail) return s.fail(rc, "the phone refused the key in " + path + "; pair again");
    if (rc != kExitOk) return rc;
    if (s.opt.json) s.emit(Json{{"authenticated", true}, {"key_file", path}});
    else printf("Authenticated (key %s)\n", path.c_str());
    return kExitOk;
}

void register_pairing_commands(Commands& c) {
    c.add("pair", "pair this PC with the phone (its owner unlocks it when asked)", {cmd_pair, true, 120});
    c.add("auth", "authenticate this PC with the key stored by pair", {cmd_auth, true, 30});
}

std::string key_path_for(const std::string& serial) { return config_dir() + "/" + key_file_name(serial); }

}  // namespace varn_pc
