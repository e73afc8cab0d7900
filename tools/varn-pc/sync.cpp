// sync: switches the link to the phone's OBEX server (AT+SYNCML=DUXELSTART)
// and runs an OBEX session over it: list, put, get, disconnect.
#include <stdio.h>

#include "pc.h"

namespace varn_pc {

int cmd_sync(Session& s, const std::vector<std::string>& args) {
    (void)s;
    (void)args;
    fprintf(stderr, "varn-pc: sync needs the OBEX client library, which this build lacks\n");
    return kExitOther;
}

}  // namespace varn_pc
