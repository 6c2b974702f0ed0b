// Client mode: the end that connects, and sends (or, with -R, receives).
#pragma once

#include "run/config.h"
#include "run/failure.h"

// Connects to config's host (as resolve_host finds it, trying each of its
// addresses in turn) on config's port and measures the transfer as
// client_plan makes it of config; returns when it is done.
// Sending, it sends the amount (or, with a time above 0, for that long) in
// pieces of at most the piece size, half-closes, waits for the server to
// close and prints the summary, timed to that close, or, when the server
// has not closed within CLOSE_WAIT_MS, of what it acknowledged, timed to its
// last acknowledgement (where the system cannot tell, to the last send).
// With -R it receives until the server closes (or for its time, then at
// most STREAM_END_WAIT_MS more for the close, resetting a source that never
// ends), then closes and prints the summary; nothing received is a failure. A
// socket error, a call that moves nothing for IDLE_LIMIT_MS included, ends
// the run: its line is returned.
RunOutcome run_client(const RunConfig& config);
