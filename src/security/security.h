// Identity and pairing: the enciphered radio identity store and the
// authorisation and pairing handshake.
#pragma once

#include <stdint.h>

int32_t dr_process_get_esn(char* buffer, int32_t length);        // AT*GET*ESN        radio_identity.cpp
int32_t dr_process_pbdyn(char* buffer, int32_t length);          // AT#PBDYN?         radio_identity.cpp
int32_t dr_process_devauth(char* buffer, int32_t length);        // AT+DEVAUTH        pairing.cpp
int32_t dr_process_certkey(char* buffer, int32_t length);        // AT+CERTKEY        pairing.cpp
int32_t dr_process_secukey(char* buffer, int32_t length);        // AT+SECUKEY        pairing.cpp
int32_t dr_process_authkey(char* buffer, int32_t length);        // AT+AUTHKEY=       pairing.cpp
int32_t dr_process_passwordinput(char* buffer, int32_t length);  // AT+PASSWORDINPUT  pairing.cpp

// Radio identity selector bits, tried in this order, lowest bit first.
enum : int {
    RADIO_ID_IMEI = 0x02,
    RADIO_ID_KMEM = 0x04,
    RADIO_ID_MDN = 0x08,
    RADIO_ID_MEID = 0x10,
    RADIO_ID_ESN = 0x20,
    RADIO_ID_MDN2 = 0x40,
    RADIO_ID_DLNKM = 0x80,
};

// Deciphers the first selected identity file that opens into `output` (zero-filled,
// at least 33 bytes); returns the value's length (0: no value).    radio_identity.cpp
int dr_read_radio_identity(char* output, int selector);
// AES-128-CBC under the store's key and vector files ("/data/misc/radio/mgzc",
// "dakl"; missing bytes are zero), no padding: `output` receives exactly
// `length` bytes. 1 when the cipher ran, -1 (enciphering) or -2 (deciphering)
// when it could not be set up; nothing is written then.          radio_identity.cpp
int dr_aes_crypt(const unsigned char* input, unsigned char* output, int length, int encrypt);

// Pairing state, main thread only.                                  pairing.cpp
extern int gLockQuerySent;
extern int gDevAuthPassed;
extern unsigned char gSecuKey[16];

// The companion app's lock and limit status files, read into a 100-byte buffer;
// 1 when the file opened, 0 otherwise.                              pairing.cpp
int dr_process_get_lock_status(char* buffer, int size);
int dr_process_get_itpoicy_lock_status(char* buffer, int size);

// SHA-1 of `length` bytes into the caller's 20-byte `output`; returns output,
// or null (nothing written) when the digest cannot be set up.      pairing.cpp
unsigned char* dr_sha1_digest(const void* data, int length, unsigned char* output);
// Appends the 20-byte key reply of AT+CERTKEY and AT+SECUKEY at `length`: a
// double quote, the 16 bytes as they are, a double quote, CR, LF. Returns the
// new length, or -1 (nothing appended) when it does not fit.      pairing.cpp
int32_t dr_append_key_reply(char* buffer, int32_t length, const unsigned char (&key)[16]);
// Sends the authentication-success broadcast; returns 1.           pairing.cpp
int dr_process_authkey_notify();
