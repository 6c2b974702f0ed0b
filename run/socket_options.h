// What -B, -w, -C, -Q and -b ask of every socket the run makes or accepts.
#pragma once

#include "platform/net.h"

#include <cstdint>

// Reads -B's address, once, before any socket is made; false when it names
// no address.
bool local_address_read();

// Whether -B names an address, and which.
bool local_address_given();
const NetAddress& local_address();

// Sets the buffers, the congestion control, the DSCP and the pacing asked
// for on a socket of that family just made, before it listens or connects.
// A setting the system refuses is fatal.
void socket_options_apply(NetSocket sock, bool ipv6);

// The same on an accepted connection, whose listener took them already: a
// refusal leaves the connection as the system made it.
void socket_options_apply_accepted(NetSocket sock, bool ipv6);

// A datagram socket's buffers unless -w sets others: room for a burst, so
// that the receiving end's own socket drops nothing it measures (the system
// caps it at its own most).
const int DATAGRAM_SOCKET_BUFFER_BYTES = 4194304;

// The buffers and the DSCP of a datagram socket of that family; a refusal
// leaves it as the system made it.
void socket_options_apply_datagrams(NetSocket sock, bool ipv6);

// Binds a client's socket to -B's address (any port) before it connects;
// without -B does nothing. Returns 0 or NET_SOCKET_ERROR (a socket of the
// other family, or an address the host does not have).
int local_address_bind(NetSocket sock);

// The options as the system reads them back from a socket made to that end.
struct SocketReadBack {
    int send_buffer_bytes;        // -1: unknown
    int receive_buffer_bytes;
    char congestion[16];          // empty: unknown
    int dscp;                     // -1: unknown
    std::uint64_t pacing_bytes;   // per second; 0: none or unknown
};

// Makes a socket of that family, applies the options and reads them back.
SocketReadBack socket_options_read_back(bool ipv6);
