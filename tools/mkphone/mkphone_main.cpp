// varn-mkphone ROOT: lays out the sample handset in ROOT.
#include <stdio.h>

#include <exception>

#include "sample_phone.h"

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] != '/') {
        fprintf(stderr, "usage: varn-mkphone /absolute/phone/root\n");
        return 2;
    }
    try {
        varn_sample::make_sample_phone(argv[1]);
    } catch (const std::exception& e) {
        fprintf(stderr, "varn-mkphone: %s\n", e.what());
        return 1;
    }
    return 0;
}
