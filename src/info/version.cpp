// Firmware version strings: "PDA/CSC/Phone/Contents" for the VER and HIDVER
// elements of the device connection report.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "info/info.h"
#include "platform/bounded_buffer.h"
#include "platform/log.h"
#include "platform/phone_root.h"
#include "platform/properties.h"
#include "platform/unique_fd.h"
#include "platform/paths.h"

namespace {

constexpr auto& kContentsFile = varn_paths::kContentsFile;
constexpr auto& kHiddenFile = varn_paths::kConfigureFile;
constexpr int kPropSize = 100;
constexpr int kText = VERSION_BUFFER_SIZE;  // working buffers; texts hold at most 255 characters

// An approved value is usable unless empty or starting with "none".
bool usable(const char* value) { return value[0] != '\0' && strncmp(value, "none", 4) != 0; }

// The value of `approved` when the region asks for it and it is usable, else
// that of `plain`; both reads are logged.
void read_version_property(char* value, bool region, const char* approved, const char* plain) {
    value[0] = '\0';
    if (region) {
        property_get(approved, value, "");
        LOGD("[%s]: [%s]\n", approved, value);
        if (!usable(value)) value[0] = '\0';
    }
    if (value[0] == '\0') property_get(plain, value, "");
    LOGD("[%s]: [%s]\n", plain, value);
}

// Reads up to 256 bytes of a file into `text` (kText + 1 bytes), drops one
// trailing line feed and keeps the text up to its first NUL, at most 255
// characters. False when the file does not open.
bool read_version_file(const char* path, char* text, bool hidden) {
    memset(text, 0, kText + 1);
    UniqueFd fd(open(phone_path(path), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    if (hidden) LOGD("Open Hiddenversion file %s\n", path);
    else LOGD("Opened file %s\n", path);
    ssize_t n = read(fd.get(), text, kText);
    if (n > 0 && text[n - 1] == '\n') {
        if (hidden) LOGD("Last character in the HIDDENvalue is \\n");
        else LOGD("Last character in the CONTENTS_QELValue is \\n : %d \n", text[n - 1]);
        text[n - 1] = '\0';
    }
    if (n < 0) text[0] = '\0';
    text[kText - 1] = '\0';
    return true;
}

int32_t copy_out(char* buffer, int32_t offset, const char* text) {
    if (offset < 0 || offset >= kText) return offset;
    BoundedBuffer out(buffer, kText, static_cast<size_t>(offset));
    out.append_cut(text, strnlen(text, kText - 1));
    return static_cast<int32_t>(out.size());
}

int32_t build_version(char* buffer, int32_t offset, bool hidden) {
    const bool region = !hidden && gRegioncode == 1;
    char pda[kPropSize], phone[kPropSize], csc[kPropSize];
    read_version_property(pda, region, "ril.approved_codever", "ro.build.PDA");
    read_version_property(phone, region, "ril.approved_modemver", "ril.sw_ver");
    const bool has_pda = pda[0] != '\0', has_phone = phone[0] != '\0';

    // The derived value: the PDA value with an X before its last five characters.
    char derived[kText] = {};
    const size_t pda_len = strlen(pda);
    if (has_pda && pda_len > 5) {
        BoundedBuffer(derived).format("%.*sX%s", static_cast<int>(pda_len - 5), pda, pda + pda_len - 5).terminate();
    }

    char combined[kText] = {};
    BoundedBuffer joined(combined);
    if (has_pda && has_phone) {
        joined.format("%s/%s/%s/%s", pda, derived, phone, pda).terminate();
        LOGD("Both Phone and PDA value are present %s\n", combined);
    } else if (has_pda) {
        joined.format("%s/%s//%s", pda, derived, pda).terminate();
        LOGD("Only PDA is present %s\n", combined);
    } else if (has_phone) {
        joined.format("//%s/", phone).terminate();
        LOGD("Only Phone is present %s\n", combined);
    }

    read_version_property(csc, region, "ril.approved_cscver", "ril.official_cscver");
    const bool has_csc = csc[0] != '\0';
    char contents[kText + 1];
    const bool has_contents = read_version_file(kContentsFile, contents, false);

    if (has_csc) {
        size_t n = strlen(csc);
        if (csc[n - 1] == '\n') {
            LOGD("Last character in the CSCValue is \\n : %d \n", csc[n - 1]);
            csc[n - 1] = '\0';
        }
        LOGD("read version from csc [%x]\n", static_cast<unsigned char>(csc[0]));
        LOGD("read version from csc [%s]\n", csc);
    }
    if (has_contents) {
        LOGD("read version from contents [%x]\n", static_cast<unsigned char>(contents[0]));
        LOGD("read version from contents [%s]\n", contents);
    }

    const bool none = !has_pda && !has_phone;
    if (has_contents) {
        if (has_csc) LOGD(none ? "Contents and CSC files are present but no PDA or Phone value %s %d" : "Everything is present %s %d", "", 0);
        else LOGD(none ? "Contents file is present but no PDA or Phone value %s %d" : "Everything is present %s %d", "", 0);
    }

    // Field rule: PDA / CSC, else derived (sw: plus X with a contents file) / Phone / Contents, else PDA.
    char result[kText] = {};
    BoundedBuffer out(result);
    out.append_cut(pda).append_cut("/");
    if (has_csc) out.append_cut(csc);
    else if (has_pda) {
        out.append_cut(derived);
        if (!hidden && has_contents) out.append_cut("X");
    }
    out.append_cut("/").append_cut(phone).append_cut("/");
    out.append_cut(has_contents ? contents : pda);
    out.terminate();
    const int len = static_cast<int>(strlen(result));

    if (has_contents) {
        LOGD("Final value to be sent is %s %d", result, 0);
    } else if (has_csc) {
        LOGD(none ? "CSC value is present %s %d \n" : "Contents file is not present but final value is present %s %d", result, len);
    } else if (none) {
        varn_log(hidden ? VARN_LOG_DEBUG : VARN_LOG_ERROR, "Everything is null %s %d \n", result, len);
    } else {
        LOGD("CSC, Contents files are not present but final value is present %s %d", result, len);
    }
    return copy_out(buffer, offset, result);
}

}  // namespace

int32_t dr_get_sw_version(char* buffer, int32_t offset) { return build_version(buffer, offset, false); }

int32_t dr_get_hidden_version(char* buffer, int32_t offset) {
    char text[kText + 1];
    if (read_version_file(kHiddenFile, text, true)) return copy_out(buffer, offset, text);
    return build_version(buffer, offset, true);
}
