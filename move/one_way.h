// One way of a connection, as every connection runs it, one at a time or
// many at once: the transfer and its honest ending, counted by the one
// connection's meter (MeterCount) or by a flow's counter (FlowCount), whose
// duration_ms is the transfer's time. What comes before (the measurement's
// start) and after (the close and the summary) is the caller's.
#pragma once

#include "move/counting.h"
#include "move/receiving.h"
#include "move/sending.h"
#include "platform/net.h"

#include <cstdint>

// Sends as plan says (its duration the count's), with copies or without as
// sender_choose finds.
template <typename Count>
SendResult send_one_way(NetSocket sock, SendPlan plan, Count* count)
{
    plan.duration_ms = count->duration_ms;
    sender_choose(&plan, sock);
    SendResult sent = send_pieces(sock, plan, count);
    sender_release(&plan);
    return sent;
}

// A client sends as send_one_way does, then ends honestly: half-close, and
// the time to the server's close.
template <typename Count>
ClientSent client_send_one_way(NetSocket sock, char* buffer, const SendPlan& plan, Count* count)
{
    // An untimed send ends when all is sent or a call fails (a wait for room
    // past the idle limit among them); a timed one ends at its time.
    return client_end_sending(sock, buffer, plan.piece_bytes, send_one_way(sock, plan, count),
                              count_drain_clock(count));
}
