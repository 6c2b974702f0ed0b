// The server's sockets on its port: the TCP listeners, the datagram sockets
// beside them, and the next client from either listener.
#pragma once

#include "platform/net.h"
#include "run/config.h"
#include "run/failure.h"

// The sockets of the server's port; NET_INVALID_SOCKET for a family it
// does not listen on.
struct Listeners {
    NetSocket ipv4;
    NetSocket ipv6;
    // The datagram sockets on the same port, of the same families, for -u
    // clients: what no session's socket takes comes here.
    NetSocket datagram_ipv4;
    NetSocket datagram_ipv6;
};

// Listens on config's port: IPv4 as ever, and IPv6 beside it on the same
// port, or with -6 IPv6 alone (with -B its address alone), each with the
// listen backlog given, and on UDP beside each; reports the port it got.
// False, with the error line in *failure, when a required socket could not
// be opened.
bool open_listeners(const RunConfig& config, int backlog, Listeners* listeners,
                    RunOutcome* failure);

// A datagram socket of the family, non-blocking, with the datagram options,
// bound to -B's address where it is of that family (else to any) and port
// (network order). NET_INVALID_SOCKET on failure, the failed call and its
// code in *failure.
NetSocket server_datagram_socket(const RunConfig& config, bool ipv6, std::uint16_t port,
                                 CallFailure* failure);

// Accepts the next client on either listener, taking turns when both have
// one waiting, and fills *peer. NET_INVALID_SOCKET when the accept or the
// wait before it failed; *failure then tells which, and its code.
NetSocket accept_next(const Listeners& listeners, const RunConfig& config, NetAddress* peer,
                      CallFailure* failure);
