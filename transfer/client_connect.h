// The client's sockets and connections, for one stream or many.
#pragma once

#include "platform/net.h"

// A stream socket of the family asked for; a failure is fatal, with the
// socket line.
NetSocket client_socket(bool ipv6);

// Connects sock to settings.tcp_port at address. Returns 0, or
// NET_SOCKET_ERROR with socket_error_code() telling why. Once connected, a
// send or receive that moves nothing for IDLE_LIMIT_MS fails, a close
// before the client's own ending resets the connection, and for a timed
// transfer (-t) the socket is non-blocking, so that no call outlasts the time.
int client_connect(NetSocket sock, const NetAddress& address);
