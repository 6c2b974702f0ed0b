// One connection's two flows at once, moved by the connection's one thread,
// which takes turns: a burst of sends, then one receive of all that waits,
// and a wait on both when neither can move.
#pragma once

#include "platform/net.h"
#include "move/counting.h"
#include "move/sending.h"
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

// The bytes of the buffer that receives both ways: at least piece_bytes,
// and where the system discards in the kernel room for all that waits,
// since every receive takes the thread from its sending.
int both_ways_receive_bytes(int piece_bytes);

// What a connection moves both ways: the sending flow's plan and counter,
// the receiving flow's buffer and counter.
struct BothWays {
    NetSocket sock;
    SendPlan sending;            // its duration_ms the sent counter's
    FlowCount sent;
    char* receive_buffer;        // of both_ways_receive_bytes
    int receive_bytes;
    FlowCount received;
};

// Moves a connection's two flows at once, sending (the plan's buffer in its
// pieces, its budget, its time, both, or with neither, until the peer ends
// its side) and receiving, each counted with its own counter;
// already_received bytes came before. Once its sending is done this end
// half-closes. As a client (server false) it then receives until the server
// ends its side, for at most CLOSE_WAIT_MS. As a server it stops sending
// when the client ends its side. Either end's sending is timed to when the
// other has taken all of it (acknowledged, on Linux; elsewhere a client's
// to the server's end, a server's to its half-close). The socket is made
// non-blocking. A call that moves nothing for IDLE_LIMIT_MS fails.
BothWaysResult move_both_ways(BothWays* flows, bool server, std::int64_t already_received);
