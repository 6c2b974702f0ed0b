/*
 * Receives a peer's bytes into one buffer, each piece overwriting the last, and totals them. Both
 * receive_pieces overloads choose between a loop that runs until the peer closes and one that can
 * also stop on time; as templates, the loops serve either kind of count.
 */
#include "transfer/receiving.h"

// Keeps the total so far, so a failed transfer still tells how much arrived.
static ReceiveResult failed_receive(ReceiveResult result)
{
    result.failed = true;
    result.failure = call_failed("recv");
    return result;
}

// Until the peer closes.
template <typename Count>
static ReceiveResult receive_all(NetSocket sock, char* buffer, int piece_bytes, Count* count)
{
    ReceiveResult result = {0, false, {"recv", 0}};
    int received;
    // 0 is the peer's close and a negative value a failure; both end the loop, but only the second
    // marks the result failed.
    while ((received = net_recv(sock, buffer, piece_bytes)) > 0) {
        result.total_bytes += received;
        count_moved(count, received, result.total_bytes);
    }
    return received < 0 ? failed_receive(result) : result;
}

// Until the peer closes or the count says the time is up.
template <typename Count>
static ReceiveResult receive_for(NetSocket sock, char* buffer, int piece_bytes, Count* count)
{
    ReceiveResult result = {0, false, {"recv", 0}};
    int received;
    // Time is checked only after a piece is counted, so the last piece is in the total.
    do {
        received = net_recv(sock, buffer, piece_bytes);
        if (received <= 0)
            return received < 0 ? failed_receive(result) : result;
        result.total_bytes += received;
    } while (count_moved_and_go_on(count, received, result.total_bytes));
    return result;
}

ReceiveResult receive_pieces(NetSocket sock, char* buffer, int piece_bytes,
                             std::uint32_t start_ms, std::uint32_t duration_ms)
{
    // A duration of 0 means no time limit.
    MeterCount count = {start_ms, duration_ms};
    return duration_ms > 0 ? receive_for(sock, buffer, piece_bytes, &count)
                           : receive_all(sock, buffer, piece_bytes, &count);
}

ReceiveResult receive_pieces(NetSocket sock, char* buffer, int piece_bytes, bool timed,
                             StreamCount* count)
{
    return timed ? receive_for(sock, buffer, piece_bytes, count)
                 : receive_all(sock, buffer, piece_bytes, count);
}
