// Client mode: the sending end of a measurement.
#pragma once

#include "platform/net.h"

#include <cstdint>

// How long the client waits, after its last send and half-close, for the
// server to close the connection (ms).
const std::uint32_t CLOSE_WAIT_MS = 10000;

// Bytes that megabytes (at least 0) asks the client to send.
std::uint64_t client_byte_budget(std::int32_t megabytes);

// Waits, for at most limit_ms, until the peer closes the connection, reading
// and discarding whatever it sends into buffer (length bytes). Returns true
// when it closed, false when the time ran out. A receive error (the
// connection reset) is fatal: its line, then exit status -1.
bool client_await_close(NetSocket sock, char* buffer, int length, std::uint32_t limit_ms);

// Connects to settings.remote_host (as resolve_host finds it) on
// settings.tcp_port, sends the budget (or,
// with settings.seconds above 0, for that many seconds) in pieces of at most
// settings.piece_bytes, half-closes, waits for the server to close and prints
// the summary, timed to that close, or to the last send when the server has
// not closed within CLOSE_WAIT_MS. A fatal socket error, a send that hands
// over nothing for IDLE_LIMIT_MS included, ends the process with status -1.
void run_client();
