// The client's sockets and connections, for one stream or many, what a
// receiving client says of them, and the line of a buffer not allocated.
#pragma once

#include "client/plan.h"
#include "platform/net.h"
#include "run/config.h"
#include "run/failure.h"

#include <cstdint>

// A stream socket of the family asked for, with config's options;
// NET_INVALID_SOCKET, with the socket's or the options' line in *failure,
// when it cannot be made so.
NetSocket client_socket(bool ipv6, const RunConfig& config, RunOutcome* failure);

// Connects sock to config's port at address. False with the line in
// *failure when the bind or the connect failed (*not_connected then true:
// another address may take it). Once connected, a send or receive that
// moves nothing for IDLE_LIMIT_MS fails, and a close before the client's
// own ending resets the connection.
bool client_connect(NetSocket sock, const NetAddress& address, const RunConfig& config,
                    RunOutcome* failure, bool* not_connected);

// Opens the transfer of the connected sock, flow number of the plan, as it
// begins (a server asked to send times itself from the hello): a plan with
// a hello sends it, and for a timed transfer (-t) the socket turns
// non-blocking, so that no call outlasts the time. False with the line in
// *failure when the hello's send failed.
bool client_open(NetSocket sock, int number, const ClientPlan& plan, RunOutcome* failure);

// What a receiving client says when nothing has come.
extern const char* const NOTHING_RECEIVED_HINT;

// Waits up to hint_ms for something to arrive on sock; *nothing tells
// whether nothing has. False, with the wait's line in *failure, when the
// wait failed.
bool client_nothing_within(NetSocket sock, std::uint32_t hint_ms, bool* nothing,
                           RunOutcome* failure);

// The same, and when nothing has come, reports the hint.
bool client_hint_if_silent(NetSocket sock, std::uint32_t hint_ms, RunOutcome* failure);

// A receiving client's run that ends with total_bytes 0 measured nothing:
// after its summary, that is its failure; else it is done.
RunOutcome client_received_outcome(std::int64_t total_bytes);

// The failure of a buffer of bytes that memory had no room for.
RunOutcome client_allocate_failed(int bytes);
