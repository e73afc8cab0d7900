// The real key file "/data/data/com.qel.android.Varn/realkey.key": a secret
// at rest, so it is only ever readable by the daemon's user, and a crash
// during a write leaves either the old key or the new one, never a short file.
#include "security/real_key.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/phone_root.h"
#include "platform/safe_file.h"
#include "platform/unique_fd.h"
#include "platform/paths.h"

namespace {

constexpr auto& kKeyDir = varn_paths::kAppFolder;
constexpr auto& kKeyFile = varn_paths::kRealKeyFile;
constexpr const char* kKeyName = varn_paths::file_name(varn_paths::kRealKeyFile);
constexpr char kTempName[] = ".realkey.key.tmp";

}  // namespace

int dr_store_real_key(const unsigned char (&key)[REAL_KEY_SIZE]) {
    UniqueFd dir(::open(phone_path(kKeyDir), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return -1;
    // A temporary file left by an earlier crash (or anything put in its place)
    // goes first; O_EXCL | O_NOFOLLOW then guarantees a fresh file of our own.
    ::unlinkat(dir.get(), kTempName, 0);
    UniqueFd fd(::openat(dir.get(), kTempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return -1;
    bool ok = ::fchmod(fd.get(), 0600) == 0 && write_fully(fd.get(), key, REAL_KEY_SIZE) && ::fsync(fd.get()) == 0;
    ok = fd.reset() == 0 && ok;
    ok = ok && ::renameat(dir.get(), kTempName, dir.get(), kKeyName) == 0;
    if (!ok) {
        ::unlinkat(dir.get(), kTempName, 0);
        return -1;
    }
    ::fsync(dir.get());  // the rename itself reaches the disk
    return 0;
}

int dr_load_real_key(unsigned char (&key)[REAL_KEY_SIZE]) {
    memset(key, 0, sizeof key);
    // Only a regular file of that name is the key: a FIFO is never waited on,
    // a link never followed.
    UniqueFd fd = open_regular(phone_path(kKeyFile), O_RDONLY);
    if (!fd) return 0;
    if (read_fully(fd.get(), key, sizeof key) < 0) memset(key, 0, sizeof key);
    return 1;
}

bool dr_random_bytes(unsigned char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::getrandom(out + done, n - done, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}
