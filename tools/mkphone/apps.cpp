// The companion apps: the simulated activity manager (`am`) in system/bin,
// the scenario it answers from, and the journal it appends every call to.
#include <sys/stat.h>

#include <filesystem>

#include "sample_phone.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace varn_sample {

void make_apps(const std::string& root) {
    const Handset& h = sample_handset();
    put_property(root, "sim.app.lock", h.lock_status);
    put_property(root, "sim.app.limit", h.limit_status);
    put_property(root, "sim.app.svcifpgm", h.svc_if_pgm);
    // The apps run as the system user: they must be able to append.
    if (!fs::exists(fs::path(root) / varn_paths::rel::kAmJournal)) put_file(root, varn_paths::rel::kAmJournal, "", 0666);

    // `am` is built beside the program laying out the phone (build/bin).
    std::error_code ec;
    fs::path am = fs::read_symlink("/proc/self/exe", ec).parent_path() / "am";
    fs::path dst = fs::path(root) / "system/bin/am";
    if (!ec && fs::exists(am) && !fs::exists(dst)) {
        fs::create_directories(dst.parent_path());
        fs::copy_file(am, dst, ec);
        chmod(dst.c_str(), 0755);
    }
}

}  // namespace varn_sample
