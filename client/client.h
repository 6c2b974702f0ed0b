// Client mode: the end that connects, and sends (or, with -R, receives).
#pragma once

#include "run/config.h"
#include "run/failure.h"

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
// IDLE_LIMIT_MS included, ends the run: its line is returned.
RunOutcome run_client(const RunConfig& config);
