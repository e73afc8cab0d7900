// The names of the system's files and sockets, as the phone has them: the
// daemon, the simulated phone, the PC tools and the tests take them from
// here. A host build finds each one below its phone root (phone_path); code
// that works inside a root by relative names takes rel::.
#pragma once

namespace varn_paths {

// The data-router peer's socket (the PC link; the daemon connects) and the
// relay's (the companion object-exchange server connects).
inline constexpr char kDataRouterSocket[] = "/data/.socket_stream";
inline constexpr char kRelaySocket[] = "/data/.pcsync_stream";

// The companion app's folder: the status files it writes when asked by a
// broadcast, and the real key the pairing keeps.
inline constexpr char kAppFolder[] = "/data/data/com.qel.android.Varn";
inline constexpr char kLockStatusFile[] = "/data/data/com.qel.android.Varn/varn_lock_status.dat";
inline constexpr char kLimitStatusFile[] = "/data/data/com.qel.android.Varn/varn_limit_status.dat";
inline constexpr char kSvcStatusFile[] = "/data/data/com.qel.android.Varn/svc_if_pgm.dat";
inline constexpr char kRealKeyFile[] = "/data/data/com.qel.android.Varn/realkey.key";

// The wireless companion's status file, the screen lock's key files and the
// device description written for USB mass storage.
inline constexpr char kWifiFolder[] = "/data/data/com.qel.android.app.varnwifi";
inline constexpr char kWifiStatusFile[] = "/data/data/com.qel.android.app.varnwifi/varnwifi.dat";
inline constexpr char kGestureKeyFile[] = "/data/system/gesture.key";
inline constexpr char kPasswordKeyFile[] = "/data/system/password.key";
inline constexpr char kDeviceDescriptionFile[] = "/sdcard/property.ini";

// The enciphered radio identity store: the device key and vector, then one
// file per identity.
inline constexpr char kRadioFolder[] = "/data/misc/radio";
inline constexpr char kRadioKeyFile[] = "/data/misc/radio/mgzc";
inline constexpr char kRadioVectorFile[] = "/data/misc/radio/dakl";
inline constexpr char kImeiFile[] = "/data/misc/radio/ahrh";
inline constexpr char kKmemFile[] = "/data/misc/radio/kmem";
inline constexpr char kMdnFile[] = "/data/misc/radio/dlnk";
inline constexpr char kMeidFile[] = "/data/misc/radio/dakl2";
inline constexpr char kEsnFile[] = "/data/misc/radio/kmem2";
inline constexpr char kMdn2File[] = "/data/misc/radio/dlnk2";
inline constexpr char kDlnkmFile[] = "/data/misc/radio/dlnkm";

// Firmware and configuration: the customer and feature files, the version
// files, the profile catalogue's folder and the shell.
inline constexpr char kCustomerFile[] = "/system/csc/customer.xml";
inline constexpr char kFeatureFile[] = "/system/etc/varn/Varn_Default_Feature.xml";
inline constexpr char kProfileFolder[] = "/system/etc/varn";
inline constexpr char kContentsFile[] = "/system/CONTENTS_QEL.txt";
inline constexpr char kConfigureFile[] = "/system/.configure.txt";
inline constexpr char kHwVersionFile[] = "/efs/FactoryApp/hw_ver";
inline constexpr char kSdVersionFile[] = "/sdcard/.version";
inline constexpr char kShell[] = "/system/bin/sh";

// The kernel's files the reports and commands read or write.
inline constexpr char kMountsFile[] = "/proc/mounts";
inline constexpr char kBatteryCapacityFile[] = "/sys/class/power_supply/battery/capacity";
inline constexpr char kStorageCidFile[] = "/sys/block/mmcblk0/device/cid";
inline constexpr char kStorageNameFile[] = "/sys/block/mmcblk0/device/name";
inline constexpr char kPowerStateFile[] = "/sys/power/state";

// Only in a host phone root: the property store and its lock, the record
// of restart requests, and the simulated activity manager's journal.
inline constexpr char kPropertyStore[] = "/properties";
inline constexpr char kPropertyLock[] = "/.properties.lock";
inline constexpr char kRebootRecord[] = "/reboot.record";
inline constexpr char kAmJournal[] = "/am.journal";

// `path` inside a phone root: without its leading "/".
constexpr const char* in_root(const char* path) { return path[0] == '/' ? path + 1 : path; }

// The last part of `path` ("realkey.key").
constexpr const char* file_name(const char* path) {
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/') name = p + 1;
    return name;
}

// The same names inside a phone root, for code that works there by
// relative names (the tests' roots, the simulated phone's tools).
namespace rel {
inline constexpr const char* kDataRouterSocket = in_root(varn_paths::kDataRouterSocket);
inline constexpr const char* kRelaySocket = in_root(varn_paths::kRelaySocket);
inline constexpr const char* kAppFolder = in_root(varn_paths::kAppFolder);
inline constexpr const char* kLockStatusFile = in_root(varn_paths::kLockStatusFile);
inline constexpr const char* kLimitStatusFile = in_root(varn_paths::kLimitStatusFile);
inline constexpr const char* kSvcStatusFile = in_root(varn_paths::kSvcStatusFile);
inline constexpr const char* kRealKeyFile = in_root(varn_paths::kRealKeyFile);
inline constexpr const char* kWifiFolder = in_root(varn_paths::kWifiFolder);
inline constexpr const char* kWifiStatusFile = in_root(varn_paths::kWifiStatusFile);
inline constexpr const char* kGestureKeyFile = in_root(varn_paths::kGestureKeyFile);
inline constexpr const char* kPasswordKeyFile = in_root(varn_paths::kPasswordKeyFile);
inline constexpr const char* kDeviceDescriptionFile = in_root(varn_paths::kDeviceDescriptionFile);
inline constexpr const char* kRadioFolder = in_root(varn_paths::kRadioFolder);
inline constexpr const char* kRadioKeyFile = in_root(varn_paths::kRadioKeyFile);
inline constexpr const char* kRadioVectorFile = in_root(varn_paths::kRadioVectorFile);
inline constexpr const char* kImeiFile = in_root(varn_paths::kImeiFile);
inline constexpr const char* kKmemFile = in_root(varn_paths::kKmemFile);
inline constexpr const char* kMdnFile = in_root(varn_paths::kMdnFile);
inline constexpr const char* kMeidFile = in_root(varn_paths::kMeidFile);
inline constexpr const char* kEsnFile = in_root(varn_paths::kEsnFile);
inline constexpr const char* kMdn2File = in_root(varn_paths::kMdn2File);
inline constexpr const char* kDlnkmFile = in_root(varn_paths::kDlnkmFile);
inline constexpr const char* kCustomerFile = in_root(varn_paths::kCustomerFile);
inline constexpr const char* kFeatureFile = in_root(varn_paths::kFeatureFile);
inline constexpr const char* kProfileFolder = in_root(varn_paths::kProfileFolder);
inline constexpr const char* kContentsFile = in_root(varn_paths::kContentsFile);
inline constexpr const char* kConfigureFile = in_root(varn_paths::kConfigureFile);
inline constexpr const char* kHwVersionFile = in_root(varn_paths::kHwVersionFile);
inline constexpr const char* kSdVersionFile = in_root(varn_paths::kSdVersionFile);
inline constexpr const char* kShell = in_root(varn_paths::kShell);
inline constexpr const char* kMountsFile = in_root(varn_paths::kMountsFile);
inline constexpr const char* kBatteryCapacityFile = in_root(varn_paths::kBatteryCapacityFile);
inline constexpr const char* kStorageCidFile = in_root(varn_paths::kStorageCidFile);
inline constexpr const char* kStorageNameFile = in_root(varn_paths::kStorageNameFile);
inline constexpr const char* kPowerStateFile = in_root(varn_paths::kPowerStateFile);
inline constexpr const char* kPropertyStore = in_root(varn_paths::kPropertyStore);
inline constexpr const char* kPropertyLock = in_root(varn_paths::kPropertyLock);
inline constexpr const char* kRebootRecord = in_root(varn_paths::kRebootRecord);
inline constexpr const char* kAmJournal = in_root(varn_paths::kAmJournal);
}  // namespace rel

}  // namespace varn_paths
