// What every server connection shares, one at a time or many: how its
// transfer ended, and the lines that say so.
#pragma once

#include "move/one_way.h"
#include "platform/net.h"
#include "serve/opening.h"
#include "wire/hello.h"
#include "move/sending.h"
#include "run/failure.h"

#include <cstdint>

// How a connection's transfer ended.
struct Served {
    TransferEnd end;
    std::int64_t total_bytes;
    CallFailure failure;
    std::uint32_t end_ms;  // where its measured time ends
};

// After a server's send as sent says: the honest ending (half-close, and
// the wait for the client's close, buffer of piece_bytes at hand) when it
// completed; timed to that close, or to the last send when the client did
// not close in time. The ending that was the server's own puts the close
// back to the system's graceful one.
Served serve_sending(NetSocket client, char* buffer, int piece_bytes, const SendResult& sent);

// The error line of a transfer that failed, or whose client sent to a
// sending server; nothing for one that ended well. Each ends only that
// client's transfer.
void report_served_end(const Served& served);

// The buffer that a request's pieces are sent from: own, of the server's
// own piece size, where they fit in it, else one of their own; nullptr when
// memory ran out. Given back with request_buffer_free.
char* request_buffer(const Hello& hello, char* own);
void request_buffer_free(char* buffer, const char* own);

// "\nERROR: Bad request from %s.\n": a hello the server does not understand.
void report_bad_request(const char* peer);

// A request for pieces larger than memory allows.
void report_no_buffer(int piece_bytes, const char* peer);

// A server sends its client as plan says (for the count's time), then ends
// as a sending client does: half-close, and the time to the client's close.
// A client that sends instead was not started with -R; its data is never read.
template <typename Count>
Served server_send_one_way(NetSocket client, char* buffer, SendPlan plan, Count* count)
{
    // So that a send that would wait can look for data from the client.
    // Not tested: a socket that stays blocking meets such a client at the
    // idle limit instead.
    net_set_nonblocking(client);
    // Killed before its ending, the server resets the connection, and the
    // client reports a failed transfer instead of a short one.
    net_set_reset_on_close(client, true);
    plan.watch_incoming = true;
    return serve_sending(client, buffer, plan.piece_bytes, send_one_way(client, plan, count));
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
