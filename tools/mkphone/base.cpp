// Folders, the shell and the properties of a booted phone.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "sample_phone.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace varn_sample {

// Lays out the folders, shell link, property files and first properties under root. Files already
// there are kept, so it can run again on an existing phone, and the property store is created
// before the first put_property. The filesystem calls report failure by throwing.
void make_base(const std::string& root) {
    fs::create_directories(root);
    chmod(root.c_str(), 0755);
    for (const char* dir : {varn_paths::rel::kRadioFolder, "data/system", "system/bin", "system/csc", "proc", "sys", "sdcard"})
        fs::create_directories(fs::path(root) / dir);
    fs::path app = fs::path(root) / varn_paths::rel::kAppFolder;
    fs::create_directories(app);
    chmod(app.c_str(), 0771);
    if (geteuid() == 0 && chown(app.c_str(), 1000, 1000) != 0) {
        // Left to root: the daemon, holding CAP_DAC_OVERRIDE, still writes there.
    }
    fs::path sh = fs::path(root) / varn_paths::rel::kShell;
    // symlink_status looks at the link itself. Following it would report a link with a missing
    // target as absent, and creating it again would fail.
    if (!fs::exists(fs::symlink_status(sh))) fs::create_symlink("/bin/sh", sh);
    if (!fs::exists(fs::path(root) / varn_paths::rel::kPropertyStore)) put_file(root, varn_paths::rel::kPropertyStore, "");
    if (!fs::exists(fs::path(root) / varn_paths::rel::kPropertyLock)) put_file(root, varn_paths::rel::kPropertyLock, "", 0666);
    if (!fs::exists(fs::path(root) / varn_paths::rel::kMountsFile)) put_file(root, varn_paths::rel::kMountsFile, "");
    const Handset& h = sample_handset();
    put_property(root, "sys.boot_completed", "1");
    put_property(root, "ro.product.model", h.model);
    put_property(root, "ro.serialno", h.serial);
}

}  // namespace varn_sample
