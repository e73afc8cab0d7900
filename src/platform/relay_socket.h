// The relay's listening socket, when the service manager makes it for the
// daemon: the handset build with VARN_ANDROID_INIT_SOCKET, whose service
// file has init create "/dev/socket/pcsync_stream" (its "socket" line) and
// hand it over, bound, in the variable ANDROID_SOCKET_pcsync_stream. Every
// other build binds "/data/.pcsync_stream" itself.
#pragma once

constexpr int RELAY_SOCKET_BIND_OWN = -2;

// The socket init handed over (close-on-exec from now on, the variable
// removed), RELAY_SOCKET_BIND_OWN in a build that binds its own, or -1
// (logged) when the variable names no local stream socket bound to
// "/dev/socket/pcsync_stream". Call once, before the second thread starts.
int take_relay_socket();
