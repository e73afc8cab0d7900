#include "core/intent.h"

#include "platform/log.h"

// Placeholder until the broadcast launcher lands: sends nothing.
int dr_send_intent(const char* command_line) {
    LOGD("dr_send_intent placeholder: %s\n", command_line);
    return -1;
}

int dr_process_varn_app(int) { return 0; }
