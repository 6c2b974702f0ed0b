// Client mode: the end that connects, and sends (or, with -R, receives).
#pragma once

#include "platform/net.h"

#include <cstdint>

// How long a receiving client waits for its first byte before it says why
// none may come (ms).
const std::uint32_t FIRST_BYTE_HINT_MS = 5000;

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

// A receiving client's run that ends with total_bytes 0 measured nothing:
// after its summary, that is a fatal error.
void client_exit_if_nothing_received(std::int64_t total_bytes);

// Connects to settings.remote_host (as resolve_host finds it, trying each of
// its addresses in turn) on settings.tcp_port and measures the transfer;
// returns when it is done.
// Sending, it sends the budget (or, with settings.seconds above 0, for that
// many seconds) in pieces of at most settings.piece_bytes, half-closes, waits
// for the server to close and prints the summary, timed to that close, or
// to the last send when the server has not closed within CLOSE_WAIT_MS.
// With settings.reverse it receives until the server closes (or for at most
// settings.seconds), then closes and prints the summary; nothing received is
// an error. A fatal socket error, a call that moves nothing for
// IDLE_LIMIT_MS included, ends the process with status -1.
void run_client();
