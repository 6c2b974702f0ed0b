// One way of a connection, as every connection runs it, one at a time or
// many at once: the transfer and its honest ending, counted by the one
// connection's meter (MeterCount) or by a stream's counter (StreamCount),
// whose duration_ms is the transfer's time. What comes before (the
// measurement's start) and after (the close and the summary) is the
// caller's.
#pragma once

#include "platform/net.h"
#include "move/counting.h"
#include "serve/opening.h"
#include "move/receiving.h"
#include "move/sending.h"
#include "serve/serving.h"
#include "run/failure.h"

#include <cstdint>

// Sends budget (or for the count's time) in pieces of piece_bytes from
// buffer, with copies or without as sender_choose finds; with
// watch_incoming, data from the peer ends it (PEER_SENDING).
template <typename Count>
SendResult send_one_way(NetSocket sock, char* buffer, int piece_bytes, std::uint64_t budget,
                        bool watch_incoming, Count* count)
{
    SendPlan plan = {buffer, piece_bytes, budget, count->duration_ms, watch_incoming,
                     net_send_copying, nullptr};
    sender_choose(&plan, sock);
    SendResult sent = send_pieces(sock, plan, count);
    sender_release(&plan);
    return sent;
}

// A client sends as send_one_way does, then ends honestly: half-close, and
// the time to the server's close. A failure is fatal.
template <typename Count>
ClientSent client_send_one_way(NetSocket sock, char* buffer, int piece_bytes,
                               std::uint64_t budget, Count* count)
{
    // An untimed send blocks in the system, under its time limit, and the
    // only end besides success is a failure; a timed one ends at its time.
    return client_end_sending(sock, buffer, piece_bytes,
                              send_one_way(sock, buffer, piece_bytes, budget, false, count));
}

// A client receives until the server closes, or for the count's time; the
// bytes received. A failure is fatal.
template <typename Count>
std::int64_t client_receive_one_way(NetSocket sock, char* buffer, int piece_bytes, Count* count)
{
    ReceiveResult received = receive_pieces(sock, buffer, piece_bytes, count);
    if (received.failed)
        exit_on_call_failure(received.failure);
    return received.total_bytes;
}

// A server sends its client budget (or for the count's time), then ends as
// a sending client does: half-close, and the time to the client's close. A
// client that sends instead was not started with -R; its data is never read.
template <typename Count>
Served server_send_one_way(NetSocket client, char* buffer, int piece_bytes, std::uint64_t budget,
                           Count* count)
{
    // So that a send that would wait can look for data from the client.
    // Not tested: a socket that stays blocking meets such a client at the
    // idle limit instead.
    net_set_nonblocking(client);
    // Killed before its ending, the server resets the connection, and the
    // client reports a failed transfer instead of a short one.
    net_set_reset_on_close(client, true);
    return serve_sending(client, buffer, piece_bytes,
                         send_one_way(client, buffer, piece_bytes, budget, true, count));
}

// A server receives, counts and discards what its client sends after the
// connection's opening, whose data is counted first, until the client
// closes or a receive fails.
template <typename Count>
ReceiveResult server_receive_one_way(NetSocket client, char* buffer, int piece_bytes,
                                     const Opening& opening, Count* count)
{
    if (opening.data_bytes > 0)
        count_moved(count, static_cast<int>(opening.data_bytes), opening.data_bytes);
    ReceiveResult received = {opening.data_bytes, opening.failed, opening.failure};
    if (!opening.ended)
        received = receive_pieces(client, buffer, piece_bytes, count, opening.data_bytes);
    return received;
}
