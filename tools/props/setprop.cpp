// setprop NAME VALUE: writes the phone root's property store (VARN_ROOT).
#include <stdio.h>

#include "platform/phone_root.h"
#include "platform/properties.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: setprop NAME VALUE\n");
        return 2;
    }
    if (phone_root_init(false) != 0) return 2;
    if (property_set(argv[1], argv[2]) != 0) {
        fprintf(stderr, "setprop: cannot set %s\n", argv[1]);
        return 1;
    }
    return 0;
}
