// The server's listening sockets, and the next client from either.
#pragma once

#include "platform/net.h"
#include "run/failure.h"

// The sockets the server listens on; NET_INVALID_SOCKET for a family it
// does not listen on.
struct Listeners {
    NetSocket ipv4;
    NetSocket ipv6;
    // The datagram sockets on the same port, of the same families, for -u
    // clients: what no session's socket takes comes here.
    NetSocket udp_ipv4;
    NetSocket udp_ipv6;
};

// The server's listeners, once open.
const Listeners& server_listeners();

// Listens on settings.tcp_port: IPv4 as ever, and IPv6 beside it on the same
// port, or with settings.ipv6_only IPv6 alone, each with the listen backlog
// given, and on UDP beside each; reports the port it got. A failure of a
// required listener is fatal.
Listeners open_listeners(int backlog);

// Accepts the next client on either listener, taking turns when both have
// one waiting, and fills *peer. NET_INVALID_SOCKET when the accept or the
// wait before it failed; *failure then tells which, and its code.
NetSocket accept_next(const Listeners& listeners, NetAddress* peer, CallFailure* failure);
