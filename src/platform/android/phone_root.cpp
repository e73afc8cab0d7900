// On the handset the phone's file system is the real one: paths are used as
// they are, and relative ones resolve against "/", where init starts the
// daemon.
#include "platform/phone_root.h"

#include <stdio.h>
#include <sys/stat.h>

#include "platform/bounded_buffer.h"

int phone_root_init(bool require_cwd) {
    if (require_cwd) {
        struct stat cwd_st {}, root_st {};
        if (stat(".", &cwd_st) != 0 || stat("/", &root_st) != 0 || cwd_st.st_dev != root_st.st_dev ||
            cwd_st.st_ino != root_st.st_ino) {
            fprintf(stderr, "varnd: the working directory must be /\n");
            return -1;
        }
    }
    return 0;
}

const char* phone_root() { return ""; }

PhonePath phone_path(const char* path) {
    PhonePath p{};
    BoundedBuffer(p.value).append_cut(path).terminate();
    return p;
}
