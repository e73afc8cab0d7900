// The simulated phone's daemon binds its relay socket itself.
#include "platform/relay_socket.h"

int take_relay_socket() { return RELAY_SOCKET_BIND_OWN; }
