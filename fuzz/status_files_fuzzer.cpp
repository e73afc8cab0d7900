// Status files: the companion apps' limit and lock answers, the storage chip's
// cid and name, the mount table, the screen-lock key and the battery charge.
// The input's parts ("|~|"), in this order: limit answer, lock answer, cid,
// name, mounts, gesture.key, capacity; a missing part is a missing file (an
// app that does not answer). Every probe is compared with a model of its rule.
#include <ctype.h>
#include <string.h>

#include <optional>
#include <string>

#include "core/at_command.h"
#include "info/info.h"
#include "security/security.h"
#include "support/fuzz_phone.h"
#include "platform/paths.h"

using namespace varn_fuzz;

namespace {

std::string c_text(const std::string& s, size_t max) {
    std::string t = s.substr(0, max);
    return t.substr(0, t.find('\0'));
}

std::string storage_id(const std::optional<std::string>& cid, const std::optional<std::string>& name) {
    if (!cid || !name || cid->size() < 30 || name->size() < 6) return "";
    std::string id = cid->substr(0, 2), n = name->substr(0, 6);
    std::string v = "c";
    if (id == "15") v += n.substr(0, 2);
    else if (id == "02" || id == "45") v += n.substr(3, 2);
    else if (id == "11") v += n.substr(1, 2);
    v += cid->substr(18, 12);
    for (char& c : v) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return v.substr(0, v.find('\0'));
}

// `strict`: each line's last character is dropped, whatever it is; otherwise
// only a line feed is (a last line without one keeps all its characters).
// Both readings are accepted.
bool sd_card_line(const std::string& mounts, bool strict) {
    size_t i = 0;
    while (i < mounts.size()) {
        size_t end = i;
        while (end < mounts.size() && end - i < 1023 && mounts[end] != '\n') ++end;
        if (end < mounts.size() && mounts[end] == '\n' && end - i < 1023) ++end;
        std::string line = c_text(mounts.substr(i, end - i), 1023);
        i = end;
        if (!line.empty() && (strict || line.back() == '\n')) line.pop_back();
        if (line.find("/storage/extSdCard") != std::string::npos) return true;
    }
    return false;
}

struct Battery {
    char level;
    const char* volt;
};

Battery battery(const std::optional<std::string>& capacity) {
    Battery keep{'3', "3800"};
    if (!capacity) return keep;
    size_t n = std::min<size_t>(capacity->size(), 100);
    unsigned char c = n ? static_cast<unsigned char>((*capacity)[0]) : 0;
    if (n == 2) return c <= '4' ? Battery{'0', "3600"} : Battery{'1', "3640"};
    if (n == 4) return {'6', "4210"};
    if (n != 3) return keep;
    switch (c) {
    case '1': return {'1', "3640"};
    case '2': return {'2', "3700"};
    case '3': case '4': return {'3', "3800"};
    case '5': case '6': return {'4', "3900"};
    case '7': case '8': return {'5', "4020"};
    case '9': return {'6', "4150"};
    default: return keep;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    Input input;
    std::vector<std::string_view> parts = split_parts(data, size);
    std::optional<std::string> limit = part_at(parts, 0), lock = part_at(parts, 1), cid = part_at(parts, 2),
                               name = part_at(parts, 3), mounts = part_at(parts, 4), gesture = part_at(parts, 5),
                               capacity = part_at(parts, 6);
    const char* files[] = {varn_paths::rel::kLimitStatusFile,
                           varn_paths::rel::kLockStatusFile,
                           varn_paths::rel::kStorageCidFile,
                           varn_paths::rel::kStorageNameFile,
                           varn_paths::rel::kMountsFile,
                           varn_paths::rel::kGestureKeyFile,
                           varn_paths::rel::kBatteryCapacityFile};
    // The two status files appear only when the apps answer the broadcasts.
    for (int i = 0; i < 7; ++i) {
        std::optional<std::string> c = part_at(parts, static_cast<size_t>(i));
        if (c && i >= 2) put_file(files[i], *c);
        else remove_file(files[i]);
    }
    remove_file(varn_paths::rel::kPasswordKeyFile);
    app_answer(App::kLimit, limit);
    app_answer(App::kLock, lock);

    char value[PROBE_VALUE_SIZE] = {};
    dr_get_storage_id(value);
    if (storage_id(cid, name) != value) fail("storage id \"%s\", expected \"%s\"", value, storage_id(cid, name).c_str());

    memset(value, 0, sizeof value);
    int r = dr_get_connection_modes(value);
    auto modes = [&](bool strict) { return mounts ? (sd_card_line(*mounts, strict) ? "AT,MTP,MTP" : "AT,MTP") : ""; };
    if (r != (mounts ? 1 : 0) || (strcmp(value, modes(true)) != 0 && strcmp(value, modes(false)) != 0))
        fail("connection modes %d \"%s\", expected \"%s\"", r, value, modes(true));

    // The limit probe: True, False, no answer go on; Invalid and anything else are BUSY.
    memset(value, 0, sizeof value);
    gLockQuerySent = 7;
    r = dr_get_policy_limit(value);
    std::string l = limit ? c_text(*limit, 99) : "";
    if (!limit || l == "False") {
        if (r != 1 || strcmp(value, "FALSE") != 0 || gLockQuerySent != 7) fail("limit \"%s\": %d \"%s\"", l.c_str(), r, value);
    } else if (l == "True") {
        if (r != 1 || strcmp(value, "TRUE") != 0 || gLockQuerySent != 7) fail("limit True: %d \"%s\"", r, value);
    } else if (r != 0 || gLockQuerySent != (l == "Invalid" ? 0 : 1)) {
        fail("limit \"%s\": %d, lock query flag %d", l.c_str(), r, gLockQuerySent);
    }

    // The lock probe, with or without a screen lock.
    memset(value, 0, sizeof value);
    gLockQuerySent = 0;
    r = phone_lock_status_checking(value);
    std::string k = lock ? c_text(*lock, 99) : "";
    bool screen_lock = gesture && !gesture->empty();
    if (!screen_lock || (lock && (k == "True" || k == "False"))) {
        const char* want = screen_lock && k == "True" ? "DEVICE" : "NONE";
        if (r != 1 || strcmp(value, want) != 0 || gLockQuerySent != 0) fail("lock \"%s\": %d \"%s\"", k.c_str(), r, value);
    } else if (r != 0 || gLockQuerySent != (lock && k == "Invalid" ? 0 : 1)) {
        fail("lock \"%s\": %d, lock query flag %d", k.c_str(), r, gLockQuerySent);
    }

    // AT+DEVAUTH: SUCCESS only on exactly "False".
    gLockQuerySent = 0;
    std::string buffer;
    const std::string devauth = "AT+DEVAUTH\r\n";
    r = call_handler(6, devauth, &buffer);
    std::string want = lock && k == "False" ? "SUCCESS\r\n" : "WAIT\r\n";
    size_t at = devauth.size() + 9;
    if (r < static_cast<int>(at) || buffer.substr(at, static_cast<size_t>(r) - at) != want || gDevAuthPassed != (want[0] == 'S'))
        fail("AT+DEVAUTH with \"%s\" answered %d", k.c_str(), r);

    // AT+BATGETLEVEL?: the level table, always 29 bytes.
    const std::string bat = "AT+BATGETLEVEL?\r\n";
    r = call_handler(0, bat, &buffer);
    Battery b = battery(capacity);
    std::string text = std::string("\r\nBATGETLEVEL=") + b.level + " VOLT=" + b.volt + "mV\r\n";
    if (r != static_cast<int>(bat.size() + 29) || buffer.substr(bat.size(), 29) != text)
        fail("AT+BATGETLEVEL? answered %d \"%s\", expected \"%s\"", r, buffer.substr(bat.size(), 29).c_str(), text.c_str());
    return 0;
}
