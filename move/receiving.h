// The receiving end of a transfer, as the server runs it and, with -R, the
// client: read, count and discard until the sender closes.
#pragma once

#include "platform/net.h"
#include "move/counting.h"
#include "run/failure.h"

#include <cstdint>

struct ReceiveResult {
    std::int64_t total_bytes;  // the sum of what recv returned
    bool failed;               // a receive failed: see failure
    CallFailure failure;
    bool peer_closed;          // the peer's close ended it (not the time, nor a failure)
};

// How long a timed receiver waits past its time for the sender's close.
const std::uint32_t STREAM_END_WAIT_MS = 1000;

// Receives into buffer, piece_bytes at a time, counting each receive with
// the meter, whose measurement began at the count's start_ms, until the peer
// closes or a receive fails; with its duration_ms above 0, only until that
// long has passed since start_ms, tested after each receive and, on a
// non-blocking socket, kept by any receive that would wait.
ReceiveResult receive_pieces(NetSocket sock, char* buffer, int piece_bytes, MeterCount* count,
                             std::int64_t already_bytes = 0);

// After a timed receive's time is up: receives, uncounted, what is still on
// its way, until the peer closes, a receive fails, or wait_ms have passed;
// total_bytes is what came meanwhile.
ReceiveResult receive_until_close(NetSocket sock, char* buffer, int piece_bytes,
                                  std::uint32_t wait_ms);

// The same for one stream of many: the stream's counter counts, and a timed
// transfer (the count's duration_ms above 0) also ends when its stop flag is
// raised. already_bytes: received before, and counted, in the total.
ReceiveResult receive_pieces(NetSocket sock, char* buffer, int piece_bytes, FlowCount* count,
                             std::int64_t already_bytes = 0);
