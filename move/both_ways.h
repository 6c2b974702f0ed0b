// One connection's two flows at once, moved by the connection's one thread,
// which takes turns: a burst of sends, then one receive of all that waits,
// and a wait on both when neither can move.
#pragma once

#include "platform/net.h"
#include "run/flow.h"
#include "run/failure.h"

#include <cstdint>

struct BothWaysResult {
    std::int64_t sent_bytes;
    std::int64_t received_bytes;
    std::uint32_t sent_end_ms;      // where the sending's measured time ends
    std::uint32_t received_end_ms;  // where the receiving's ends
    bool failed;                    // a call failed: see failure
    CallFailure failure;
};

// Gives a connection's receiving flow the buffer that its receives both
// ways need: at least piece_bytes, and where the system discards in the
// kernel room for all that waits, since every receive takes the thread from
// its sending. False when memory ran out, as stream_resize_receive_buffer.
bool both_ways_receive_buffer(Stream* receiving, int piece_bytes);

// Moves a connection's two flows at once, sending (its buffer in pieces of
// piece_bytes, its budget, its time, both, or with neither, until the peer
// ends its side) and receiving (into the buffer both_ways_receive_buffer
// gave it), each counted with its own counter; already_received bytes came
// before. Once its sending is done this end half-closes. As a client (server false)
// it then receives until the server ends its side, for at most
// CLOSE_WAIT_MS. As a server it stops sending when the client ends its
// side. Either end's sending is timed to when the other has taken all of it
// (acknowledged, on Linux; elsewhere a client's to the server's end, a
// server's to its half-close). The socket is made non-blocking. A call that
// moves nothing for IDLE_LIMIT_MS fails.
BothWaysResult move_both_ways(Stream* sending, Stream* receiving, int piece_bytes, bool server,
                              std::int64_t already_received);
