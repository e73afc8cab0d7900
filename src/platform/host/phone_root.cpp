/*
 * Turns the directory named by VARN_ROOT into a prefix for the phone's paths. phone_root_init
 * checks the directory and keeps its name in g_root; phone_path builds each path from that. Before
 * the init g_root is empty, so an absolute path would come out unchanged.
 */
#include "platform/phone_root.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/bounded_buffer.h"

namespace {
char g_root[PATH_MAX];
}

int phone_root_init(bool require_cwd) {
    const char* root = getenv("VARN_ROOT");
    if (!root || root[0] != '/') {
        fprintf(stderr,
                "%s: VARN_ROOT must name the phone root (an absolute path); "
                "a host build never uses the host's own /data, /sys or /sdcard\n",
                program_invocation_short_name);
        return -1;
    }
    struct stat root_st {};
    if (stat(root, &root_st) != 0 || !S_ISDIR(root_st.st_mode)) {
        fprintf(stderr, "%s: phone root %s is not a directory\n", program_invocation_short_name, root);
        return -1;
    }
    if (require_cwd) {
        struct stat cwd_st {};
        // Device and inode are compared, not names, so another spelling of the root passes.
        if (stat(".", &cwd_st) != 0 || cwd_st.st_dev != root_st.st_dev || cwd_st.st_ino != root_st.st_ino) {
            fprintf(stderr, "%s: the working directory must be the phone root %s\n", program_invocation_short_name, root);
            return -1;
        }
    }
    BoundedBuffer out(g_root);
    out.append(root);
    // "/x/" and "/x" name the same root; keep it without the trailing slash.
    while (out.size() > 1 && g_root[out.size() - 1] == '/') out.truncate(out.size() - 1);
    // A root that fills the array leaves no byte for the terminator.
    if (!out.ok() || out.size() == sizeof g_root) {
        fprintf(stderr, "%s: phone root path too long\n", program_invocation_short_name);
        return -1;
    }
    out.terminate();
    return 0;
}

const char* phone_root() { return g_root; }

PhonePath phone_path(const char* path) {
    PhonePath p{};
    BoundedBuffer out(p.value);
    // With root "/tmp/p", "/properties" becomes "/tmp/p/properties"; a relative path stays
    // relative to the working directory.
    if (path[0] == '/') out.append(g_root);
    out.append_cut(path);
    out.terminate();
    return p;
}
