#include "transfer/receiving.h"

#include "meter/meter.h"
#include "transfer/deadline.h"

static ReceiveResult failed_receive(ReceiveResult result)
{
    result.failed = true;
    result.failure = call_failed("recv");
    return result;
}

// Until the peer closes.
static ReceiveResult receive_all(NetSocket sock, char* buffer, int piece_bytes)
{
    ReceiveResult result = {0, false, {"recv", 0}};
    int received;
    while ((received = net_recv(sock, buffer, piece_bytes)) > 0) {
        result.total_bytes += received;
        meter_add(received);
    }
    return received < 0 ? failed_receive(result) : result;
}

// Until the peer closes or duration_ms have passed.
static ReceiveResult receive_for(NetSocket sock, char* buffer, int piece_bytes,
                                 std::uint32_t start_ms, std::uint32_t duration_ms)
{
    ReceiveResult result = {0, false, {"recv", 0}};
    std::uint32_t now;
    do {
        int received = net_recv(sock, buffer, piece_bytes);
        if (received <= 0)
            return received < 0 ? failed_receive(result) : result;
        result.total_bytes += received;
        now = meter_add(received);
    } while (time_left(now, start_ms, duration_ms));
    return result;
}

ReceiveResult receive_pieces(NetSocket sock, char* buffer, int piece_bytes,
                             std::uint32_t start_ms, std::uint32_t duration_ms)
{
    return duration_ms > 0 ? receive_for(sock, buffer, piece_bytes, start_ms, duration_ms)
                           : receive_all(sock, buffer, piece_bytes);
}
