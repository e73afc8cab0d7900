// AT+DEVAUTH, AT+CERTKEY, AT+SECUKEY, AT+AUTHKEY=, AT+PASSWORDINPUT: pairing.
#include "core/at_command.h"
#include "platform/bounded_buffer.h"
#include "security/security.h"

int32_t dr_process_devauth(char*, int32_t) { return -1; }   // not built yet
int32_t dr_process_certkey(char*, int32_t) { return -1; }   // not built yet
int32_t dr_process_secukey(char*, int32_t) { return -1; }   // not built yet
int32_t dr_process_authkey(char*, int32_t) { return -1; }   // not built yet

int32_t dr_process_passwordinput(char* buffer, int32_t length) {
    BoundedBuffer out(buffer, AT_BUFFER_SIZE, static_cast<size_t>(length));
    out.append("SUCCESS\r\n");
    return out.ok() ? static_cast<int32_t>(out.size()) : -1;
}

int gLockQuerySent = 0;
int gDevAuthPassed = 0;
unsigned char gSecuKey[16] = {};

int dr_process_get_lock_status(char*, int) { return 0; }           // not built yet
int dr_process_get_itpoicy_lock_status(char*, int) { return 0; }  // not built yet
