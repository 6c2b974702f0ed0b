// What -B, -w, -C, -Q and -b ask of every socket the run makes or accepts,
// and what the system gives of it.
#pragma once

#include "platform/net.h"
#include "run/config.h"
#include "run/failure.h"

#include <cstdint>

// Reads an address text as -B gives it: dotted IPv4 (as inet_addr reads
// it) or IPv6, with a zone where it has one; false when it names none.
bool socket_address_parse(const char* text, NetAddress* address);

// Sets the buffers, the congestion control, the DSCP and the pacing asked
// for on a socket of that family just made, before it listens or connects.
// False, with the error line in *failure, when the system refuses one.
bool socket_options_apply(NetSocket sock, bool ipv6, const RunConfig& config,
                          RunOutcome* failure);

// The same on an accepted connection, whose listener took them already: a
// refusal leaves the connection as the system made it.
void socket_options_apply_accepted(NetSocket sock, bool ipv6, const RunConfig& config);

// A datagram socket's buffers unless -w sets others: room for a burst, so
// that the receiving end's own socket drops nothing it measures (the system
// caps it at its own most).
const int DATAGRAM_SOCKET_BUFFER_BYTES = 4194304;

// The buffers and the DSCP of a datagram socket of that family; a refusal
// leaves it as the system made it.
void socket_options_apply_datagrams(NetSocket sock, bool ipv6, const RunConfig& config);

// Binds a socket to -B's address and the port (network byte order; 0: any,
// as a client's before it connects); without -B does nothing. Returns 0 or
// NET_SOCKET_ERROR (a socket of the other family, or an address the host
// does not have).
int socket_bind_local(NetSocket sock, const RunConfig& config, std::uint16_t port);

// The options as the system reads them back from a socket made to that end.
struct SocketReadBack {
    int send_buffer_bytes;        // -1: unknown
    int receive_buffer_bytes;
    char congestion[16];          // empty: unknown
    int dscp;                     // -1: unknown
    std::uint64_t pacing_bytes;   // per second; 0: none or unknown
};

// Makes a socket of that family, applies the options and reads them back.
SocketReadBack socket_options_read_back(bool ipv6, const RunConfig& config);

// Whether zero copy is in force: asked for, and the system can splice.
bool zero_copy_in_force(bool asked);

// Where zero copy is asked for and not in force, says that the sending copies.
void hint_if_no_zero_copy(bool asked);
