// The client's sockets and connections, for one stream or many, and what a
// receiving client says of them.
#pragma once

#include "client/plan.h"
#include "platform/net.h"

#include <cstdint>

// A stream socket of the family asked for; a failure is fatal, with the
// socket line.
NetSocket client_socket(bool ipv6);

// Connects sock to settings.tcp_port at address, as the connection number
// of settings.connections. Returns 0, or NET_SOCKET_ERROR with
// socket_error_code() telling why. Once connected, a client that asks for
// what a plain stream cannot say (-R, -d) sends its hello (its share of -m
// and its -t, where given; a failed send is fatal), a send or receive that
// moves nothing for IDLE_LIMIT_MS fails, a close before the client's own
// ending resets the connection, and for a timed transfer (-t) the socket is
// non-blocking, so that no call outlasts the time.
int client_connect(NetSocket sock, const NetAddress& address, int number);

// What a receiving client says when nothing has come.
extern const char* const NOTHING_RECEIVED_HINT;

// Waits up to hint_ms for something to arrive on sock; true when nothing
// has. A failed wait is fatal.
bool client_nothing_within(NetSocket sock, std::uint32_t hint_ms);

// The same, and when nothing has come, reports the hint.
void client_hint_if_silent(NetSocket sock, std::uint32_t hint_ms);

// How long to wait for the first byte before the hint: FIRST_BYTE_HINT_MS,
// or a shorter -t.
std::uint32_t client_hint_ms();

// How long a receiving client receives for, 0 for no limit: its -t, which its
// hello asked the server to send for, and beyond it as long as a sender
// waits for the close, so that what is still on its way at the end is
// counted at both ends alike.
std::uint32_t client_receive_ms();

// A receiving client's run that ends with total_bytes 0 measured nothing:
// after its summary, that is a fatal error.
void client_exit_if_nothing_received(std::int64_t total_bytes);
