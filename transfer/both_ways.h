// One connection's two flows at once, moved by one thread that waits on
// both: this end sends as its plan says and receives until the peer ends its
// side.
#pragma once

#include "platform/net.h"
#include "transfer/counting.h"
#include "transfer/sending.h"
#include "transfer/transfer_error.h"

#include <cstdint>

struct BothWaysResult {
    std::int64_t sent_bytes;
    std::int64_t received_bytes;
    std::uint32_t sent_end_ms;      // where the sending's measured time ends
    std::uint32_t received_end_ms;  // where the receiving's ends
    bool failed;                    // a call failed: see failure
    CallFailure failure;
};

// Sends from plan (its budget, its time, both, or with neither, until the
// peer ends its side) and receives into receive_buffer at once, counting
// each way with its own counter; already_received bytes came before. Once
// its sending is done this end half-closes. As a client (server false) it
// then receives until the server ends its side, for at most CLOSE_WAIT_MS.
// As a server it stops sending when the client ends its side. Either end's
// sending is timed to when the other has taken all of it (acknowledged, on
// Linux; elsewhere a client's to the server's end, a server's to its
// half-close). The socket must be non-blocking. A call that moves nothing
// for IDLE_LIMIT_MS fails.
// The bytes each receive both ways asks for, at least piece_bytes: where
// the system discards in the kernel, all that waits, since every receive
// takes the thread from its sending.
int both_ways_receive_bytes(int piece_bytes);

BothWaysResult move_both_ways(NetSocket sock, const SendPlan& plan, char* receive_buffer,
                              int receive_piece_bytes, StreamCount* sent, StreamCount* received,
                              bool server, std::int64_t already_received);
