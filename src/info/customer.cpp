// Customer configuration: sales code, region, country, supported categories.
#include <string.h>

#include "info/info.h"

void get_customer(const char*, const char*, char*, const char*) {}  // not built yet
void init_Feature() {}                                               // not built yet

int get_Varn_Support_GateGory(char* result) {  // not built yet
    memset(result, 0, 200);
    return 0;
}
