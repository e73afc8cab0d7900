// AT+BATGETLEVEL?: battery level report. The kernel's charge percentage is
// mapped to a level digit and a nominal voltage, patched into a fixed-width
// template, so every reply is 29 characters long.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "commands/commands.h"
#include "core/at_command.h"
#include "platform/bounded_buffer.h"
#include "platform/log.h"
#include "platform/phone_root.h"
#include "platform/safe_file.h"
#include "platform/unique_fd.h"
#include "platform/paths.h"

namespace {

constexpr char kTemplate[] = "\r\nBATGETLEVEL=3 VOLT=3800mV\r\n";
constexpr int kTemplateLen = sizeof kTemplate - 1;
static_assert(kTemplateLen == 29);
constexpr int kLevelPos = 14;
constexpr int kVoltPos = 21;
constexpr auto& kCapacityFile = varn_paths::kBatteryCapacityFile;

struct Level {
    char digit;
    const char* volt;
};

// The level for a reading of `n` bytes whose first byte is `first`; null
// when the template keeps its own values. The trailing newline is counted,
// so "85\n" is a three-byte reading.
const Level* level_for(ssize_t n, unsigned char first) {
    static const Level kLevels[] = {{'0', "3600"}, {'1', "3640"}, {'2', "3700"}, {'3', "3800"},
                                    {'4', "3900"}, {'5', "4020"}, {'6', "4150"}, {'6', "4210"}};
    switch (n) {
    case 2: return &kLevels[first <= '4' ? 0 : 1];
    case 3:
        if (first < '1' || first > '9') return nullptr;
        // '1' -> 1, '2' -> 2, '3'/'4' -> 3, '5'/'6' -> 4, '7'/'8' -> 5, '9' -> 6
        return &kLevels[first <= '2' ? first - '0' : (first - '1') / 2 + 2];
    case 4: return &kLevels[7];
    default: return nullptr;
    }
}

}  // namespace

int32_t dr_process_batgetlevel(char* buffer, int32_t length) {
    char reading[100];
    memset(reading, 0, sizeof reading);
    BoundedBuffer out(buffer, AT_BUFFER_SIZE, static_cast<size_t>(length));
    out.append(kTemplate, kTemplateLen);
    if (!out.ok()) {
        LOGE("[dr_process_batgetlevel] no room for the reply after %d bytes\n", length);
        return -1;
    }
    char* reply = buffer + length;

    PhonePath path = phone_path(kCapacityFile);
    UniqueFd fd = open_unfollowed(path, O_RDONLY);
    if (!fd) {
        LOGE("Error opening file %s\n", kCapacityFile);
        return length + kTemplateLen;
    }
    LOGD("Opened file %s\n", kCapacityFile);
    // One read at the start; the last byte stays zero so the reading is always
    // a string. A pread refuses what is no file (a FIFO, a directory), which
    // then reads as nothing: the template keeps its own values.
    ssize_t n = pread(fd.get(), reading, sizeof reading - 1, 0);
    LOGD("Battery status [%s]\n", reading);
    fd.reset();

    if (const Level* level = level_for(n, static_cast<unsigned char>(reading[0]))) {
        // Patched in place, inside the 29 bytes appended above.
        BoundedBuffer(reply, kTemplateLen, kLevelPos).append(level->digit);
        BoundedBuffer(reply, kTemplateLen, kVoltPos).append(level->volt, 4);
    }
    return length + kTemplateLen;
}
