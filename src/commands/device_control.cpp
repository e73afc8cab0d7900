// AT+QRD?, ATZ, AT*MOUNT*UMS, AT*UNMOUNT*UMS, AT*SYNC*UMS: the commands that
// act on the phone rather than query it.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "commands/commands.h"
#include "core/at_command.h"
#include "core/intent.h"
#include "platform/bounded_buffer.h"
#include "platform/device.h"
#include "platform/log.h"
#include "platform/phone_root.h"
#include "platform/properties.h"
#include "platform/safe_file.h"
#include "platform/sleep.h"
#include "platform/unique_fd.h"
#include "security/security.h"
#include "platform/paths.h"

namespace {

constexpr auto& kPowerStateFile = varn_paths::kPowerStateFile;
constexpr char kRestartArgument[] = "download";
constexpr unsigned kRebootMagic1 = 0xfee1dead;
constexpr unsigned kRebootMagic2 = 672274793;  // 0x28121969
constexpr unsigned kRebootCmdRestart2 = 0xa1b2c3d4;

// Relative on purpose: resolved against the working directory, the root.
constexpr const char* kWifiMarkerFile = varn_paths::rel::kWifiStatusFile;

constexpr auto& kDeviceInfoFile = varn_paths::kDeviceDescriptionFile;
constexpr size_t kContentSize = 200;
constexpr size_t kValueSize = 50;
// The content without its two values: header, the four other lines, five CR LF.
constexpr size_t kFixedContentLen = 125;

constexpr int kSyncCommandLen = 11;  // "AT*SYNC*UMS"
constexpr char kSyncMountLine[] =
    "am start -a com.qel.android.tundlauncher.SyncUMSMount -c android.intent.category.DEFAULT "
    "-n com.qel.android.tundlauncher/.SyncUMSMount";
constexpr char kSyncReply[] = "OK UMS : 0";
constexpr int kSyncReplyLen = sizeof kSyncReply - 1;

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

int32_t dr_process_download_reboot(char*, int32_t) {
    LOGD("Wakeup devices...\n");
    ssize_t written = 0;
    // Written with the daemon's privileges: only the kernel's own file, never
    // a link or a FIFO put at its name.
    UniqueFd state = open_regular(phone_path(kPowerStateFile), O_RDWR);
    if (!state) {
        LOGE("Error opening file %s\n", kPowerStateFile);
    } else {
        LOGD("Opneed file %s\n", kPowerStateFile);
        written = write(state.get(), "on", 2);
        LOGD("Wakeup devices [%d]\n", static_cast<int>(written));
        state.reset();
    }
    // The restart does not come back when it succeeds; a failed one is tried
    // again every two seconds. No reply is ever sent.
    for (;;) {
        sleep_whole_ms(2000);
        LOGD("Number of bytes written = [%d]\n", static_cast<int>(written));
        LOGD("Rebooting system....\n");
        long rc = device_reboot(kRebootMagic1, kRebootMagic2, kRebootCmdRestart2, kRestartArgument);
        LOGD("system(reboot) returned [%d]\n", static_cast<int>(rc));
    }
}

int32_t dr_process_atz(char*, int32_t) {
    LOGD("ATZ Request\n");
    // The wireless app's folder: a FIFO, a link or a directory at the name
    // is no marker.
    UniqueFd marker = open_regular(kWifiMarkerFile, O_RDONLY);
    if (!marker) {
        LOGE("Error opening file %s\n", kWifiMarkerFile);
        gLockQuerySent = 0;  // the next lock-status check asks the app again
        return 0;
    }
    LOGD("Opened file %s\n", kWifiMarkerFile);
    LOGD("VARNWIFI is connected\n");
    return -1;
}

// Nothing to undo on the phone side: the reply is "\r\nOK\r\n" alone.
int32_t dr_process_unmount_ums(char*, int32_t) { return 0; }

int32_t dr_process_sync_ums(char* buffer, int32_t length) {
    char line[256];
    memset(line, 0, sizeof line);
    bool has_param = length > kSyncCommandLen && buffer[kSyncCommandLen] == '=';
    char param[2] = {0, 0};
    if (has_param) {
        if (length > kSyncCommandLen + 1) param[0] = buffer[kSyncCommandLen + 1];
        // Shown only when it is not a byte of an auth key (a cut pairing answer).
        const char* shown = dr_loggable_request_length(buffer, length) > kSyncCommandLen + 1 ? param : "";
        LOGD("strlen(cmd_para) %s   %d\n", shown, static_cast<int>(strlen(param)));
        LOGD("cmd_para : %s\n", shown);
        // Only one ASCII letter or digit ever reaches the shell.
        if (!ascii_alnum(param[0])) {
            BoundedBuffer out(buffer, AT_BUFFER_SIZE, static_cast<size_t>(length));
            out.append("\r\nERROR\r\n");
            return out.ok() ? static_cast<int32_t>(out.size()) : -1;
        }
    }
    BoundedBuffer command(line);
    command.append(kSyncMountLine);
    if (has_param) command.append(" -e Mount ").append(param[0]);
    command.terminate();
    LOGD("%s \n", line);

    // The reply replaces the request: the echo is not part of it.
    BoundedBuffer(buffer, AT_BUFFER_SIZE).append(kSyncReply, kSyncReplyLen + 1);
    if (dr_run_command(line) < 0) LOGD("[*] system() error");
    return kSyncReplyLen;
}

int32_t dr_process_mount_ums(char*, int32_t) {
    char content[kContentSize];
    char value[kValueSize];
    memset(content, 0, sizeof content);
    memset(value, 0, sizeof value);

    // Any app may write to the SD card: a link planted at the name is removed,
    // never followed.
    {
        UniqueFd old = open_unfollowed(phone_path(kDeviceInfoFile), O_RDWR);
        if (!old && errno != ELOOP) {
            LOGE("device info file %s is not existed \n", kDeviceInfoFile);
        } else {
            if (!old) LOGE("device info file %s is a link, removed \n", kDeviceInfoFile);
            if (unlink(phone_path(kDeviceInfoFile)) != 0) LOGE("fail to delete device info file %s \n", kDeviceInfoFile);
        }
    }
    LOGD("write device info file...\n");
    // Created anew: a file that reappeared since the delete is refused.
    UniqueFd file(open(phone_path(kDeviceInfoFile), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) {
        LOGE("Can not create device info file %s \n", kDeviceInfoFile);
        return 0;
    }
    fchmod(file.get(), 0644);  // whatever the file-creation mask
    LOGD("Opneed file %s\n", kDeviceInfoFile);

    // Values too long for the value buffer, or together for the content
    // buffer (199 characters), are cut so every line is still written.
    size_t room = kContentSize - 1 - kFixedContentLen;
    BoundedBuffer text(content, kContentSize - 1);
    text.append("[HandsetWarden Info]\r\n");
    char model[PROPERTY_VALUE_MAX];
    property_get("ro.product.model", model, "");
    BoundedBuffer(value).append_cut(model).terminate();
    size_t model_len = strnlen(value, room);
    text.append("DeviceModelName = ").append(value, model_len).append("\r\n");
    room -= model_len;

    memset(value, 0, sizeof value);
    dr_read_radio_identity(value, RADIO_ID_MDN | RADIO_ID_MDN2);
    value[kValueSize - 1] = '\0';
    text.append("phoneNumber = ").append(value, strnlen(value, room)).append("\r\n");
    text.append("MemoryType = External\r\n");
    text.append("DRMRootPath = Music/DRM\r\n");
    text.append("MP3FilePath = Music");

    ssize_t written = write(file.get(), content, text.size());
    LOGD("write device info file [%d]\n", static_cast<int>(written));
    return 0;
}
