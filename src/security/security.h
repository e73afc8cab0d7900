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
