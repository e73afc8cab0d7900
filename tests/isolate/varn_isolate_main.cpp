// varn-isolate PROGRAM [ARG...]: runs PROGRAM in the isolated root of the
// phone root named by VARN_ROOT (see support/isolate.h). For launchers that
// start the android daemon themselves, as the simulated phone does.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <exception>

#include "support/isolate.h"

int main(int argc, char** argv) {
    const char* root = getenv("VARN_ROOT");
    if (argc < 2 || !root || root[0] != '/') {
        fprintf(stderr, "usage: VARN_ROOT=/phone/root varn-isolate PROGRAM [ARG...]\n");
        return 2;
    }
    try {
        varn_test::IsolatedRoot isolated(root);
        if (!isolated.enter()) {
            fprintf(stderr, "varn-isolate: %s: %s\n", isolated.failed_step(), strerror(errno));
            return 126;
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "varn-isolate: %s\n", e.what());
        return 126;
    }
    execv(argv[1], argv + 1);
    fprintf(stderr, "varn-isolate: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
