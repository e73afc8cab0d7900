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
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <thread>

#include "pc.h"

namespace varn_pc {

namespace {

using Key = std::string;  // 20 raw bytes

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

Key sha1(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr) != 1 || len != 20) return "";
    return Key(reinterpret_cast<char*>(md), len);
}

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
// '.', '_' and '-' becomes '_', so no reply can name another path.
std::string key_file_name(const std::string& serial) {
    std::string name;
    for (char c : serial) name += isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ? c : '_';
    if (name.empty() || name[0] == '.') name = "_" + name;
    return name + ".key";
}

bool store_key(const std::string& serial, const Key& key, std::string& path) {
    std::string dir = config_dir();
    std::string parent = dir.substr(0, dir.rfind('/'));
    mkdir(parent.c_str(), 0700);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    path = dir + "/" + key_file_name(serial);
    std::string tmp = path + ".tmp";
    unlink(tmp.c_str());
    UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return false;
    std::string text = hex(key) + "\n";
    bool ok = fchmod(fd.get(), 0600) == 0 && write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = fd.reset() == 0 && ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

Key load_key(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return "";
    char buf[64];
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 40) return "";
    Key k = unhex(std::string_view(buf, 40));
    return k.size() == 20 ? k : "";
}

std::vector<std::string> stored_keys() {
    std::vector<std::string> out;
    UniqueDir d(opendir(config_dir().c_str()));
    if (!d) return out;
    while (dirent* e = readdir(d.get())) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".key") == 0) out.push_back(config_dir() + "/" + n);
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
    if (c.payload.size() != 29 || !starts_with(c.payload, "+SECUKEY:\"")) {
        fprintf(stderr, "varn-pc: unexpected challenge reply: %s\n", escape(c.payload).c_str());
        return kExitOther;
    }
    std::string challenge = c.payload.substr(10, 16);
    // One byte the phone does not look at, then the 20-byte answer.
    std::string request = "AT+AUTHKEY=\"" + sha1(key + challenge) + "\r";
    // A successful check is announced to the companion app (two seconds).
    Reply a = s.ask(request, text_payload, 15);
    if (a.status != Reply::Ok) return s.failure(a, "authentication");
    if (a.payload == "+AUTHKEY:SUCCESS\r\n") return kExitOk;
    if (a.payload == "+AUTHKEY:FAIL\r\n") return kExitFail;
    fprintf(stderr, "varn-pc: unexpected authentication reply: %s\n", escape(a.payload).c_str());
    return kExitOther;
}

}  // namespace

int cmd_pair(Session& s) {
    Fields report;
    if (int rc = device_report(s, report)) return rc;
    std::string serial = field(report, "SN");

    // The phone says SUCCESS once its owner has unlocked it.
    int total = s.opt.timeout_s ? s.opt.timeout_s : 60;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(total);
    for (bool first = true;; first = false) {
        Reply r = s.ask("AT+DEVAUTH\r", text_payload, 10);
        if (r.status == Reply::Ok && r.payload == "+DEVAUTH:SUCCESS\r\n") break;
        if (r.status != Reply::Ok && r.status != Reply::Timeout) return s.failure(r, "authorisation");
        if (std::chrono::steady_clock::now() >= deadline) {
            fprintf(stderr, "varn-pc: the phone was not unlocked within %d s\n", total);
            return kExitTimeout;
        }
        if (first) s.progress("unlock the phone to pair with this PC; waiting");
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    Reply k = s.ask("AT+CERTKEY\r", key_payload("+CERTKEY:"));
    if (k.status != Reply::Ok) return s.failure(k, "pairing key");
    if (k.payload == "+CERTKEY:FAIL\r\n") {
        fprintf(stderr, "varn-pc: the phone refused to pair\n");
        return kExitFail;
    }
    if (k.payload.size() != 29 || !starts_with(k.payload, "+CERTKEY:\"")) {
        fprintf(stderr, "varn-pc: unexpected pairing reply: %s\n", escape(k.payload).c_str());
        return kExitOther;
    }
    std::string fake = k.payload.substr(10, 16);
    Key real;
    for (const std::string& id : identity_candidates(report)) {
        Key candidate = sha1(fake + id);
        int rc = authenticate(s, candidate);
        if (rc == kExitOk) {
            real = candidate;
            break;
        }
        if (rc != kExitFail) return rc;
    }
    if (real.empty()) {
        fprintf(stderr, "varn-pc: no identity the phone reports gives the key it stored\n");
        return kExitFail;
    }
    std::string path;
    if (!store_key(serial, real, path)) {
        fprintf(stderr, "varn-pc: cannot store the key in %s: %s\n", config_dir().c_str(), strerror(errno));
        return kExitOther;
    }
    if (s.opt.json)
        printf("{\"paired\":true,\"model\":%s,\"serial\":%s,\"key_file\":%s}\n",
               json_string(field(report, "MN")).c_str(), json_string(serial).c_str(), json_string(path).c_str());
    else
        printf("Paired with %s (serial %s); key stored in %s\n", field(report, "MN").c_str(), serial.c_str(),
               path.c_str());
    return kExitOk;
}

int cmd_auth(Session& s) {
    std::vector<std::string> keys = stored_keys();
    std::string path;
    if (keys.size() == 1) {
        path = keys.front();
    } else if (!keys.empty()) {
        Fields report;
        if (int rc = device_report(s, report)) return rc;
        path = config_dir() + "/" + key_file_name(field(report, "SN"));
    }
    Key key = path.empty() ? "" : load_key(path);
    if (key.empty()) {
        fprintf(stderr, "varn-pc: this PC is not paired with the phone; run 'varn-pc pair' first\n");
        return kExitFail;
    }
    int rc = authenticate(s, key);
    if (rc == kExitFail) fprintf(stderr, "varn-pc: the phone refused the key in %s; pair again\n", path.c_str());
    if (rc != kExitOk) return rc;
    if (s.opt.json) printf("{\"authenticated\":true,\"key_file\":%s}\n", json_string(path).c_str());
    else printf("Authenticated (key %s)\n", path.c_str());
    return kExitOk;
}

void register_pairing_commands(Commands& c) {
    c.add("pair", "pair this PC with the phone (its owner unlocks it when asked)", {cmd_pair, true, 120});
    c.add("auth", "authenticate this PC with the key stored by pair", {cmd_auth, true, 30});
}

}  // namespace varn_pc
