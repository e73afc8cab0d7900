// Where the phone's file system is. On a handset every path is the real one
// (phone_path returns it unchanged) and the working directory must be "/".
// In host builds the daemon runs inside a phone root, a folder that stands for
// "/": VARN_ROOT names it (absolute) and the daemon is started with its
// working directory set to it, so relative paths ("system/bin/sh") resolve
// there unchanged and absolute ones ("/data/.socket_stream") go through
// phone_path(). Nothing outside the root is ever touched.
#pragma once

#include <limits.h>

struct PhonePath {
    char value[PATH_MAX];
    const char* c_str() const { return value; }
    operator const char*() const { return value; }
};

// Checks VARN_ROOT. With `require_cwd` the working directory must be the root
// too (the daemon). Prints the reason and returns -1 when the root is unusable.
int phone_root_init(bool require_cwd);
const char* phone_root();
// "/data/x" -> "<root>/data/x"; a relative path is returned as it is.
PhonePath phone_path(const char* path);
