#include "move/receiving.h"

#include "move/idle_limit.h"
#include "platform/tick.h"

static ReceiveResult failed_receive(ReceiveResult result, const char* call)
{
    result.failed = true;
    result.failure = call_failed(call);
    return result;
}

// Until the peer closes.
template <typename Count>
static ReceiveResult receive_all(NetSocket sock, char* buffer, int piece_bytes, Count* count,
                                 std::int64_t already_bytes)
{
    ReceiveResult result = {already_bytes, false, {"recv", 0}, false};
    int received;
    while ((received = net_recv_discard(sock, buffer, piece_bytes)) > 0) {
        result.total_bytes += received;
        count_moved(count, received, result.total_bytes);
    }
    result.peer_closed = received == 0;
    return received < 0 ? failed_receive(result, "recv") : result;
}

// Until the peer closes or the count says the time is up; on a non-blocking
// socket a receive that would wait waits no longer than the time left.
template <typename Count>
static ReceiveResult receive_for(NetSocket sock, char* buffer, int piece_bytes, Count* count,
                                 std::int64_t already_bytes)
{
    ReceiveResult result = {already_bytes, false, {"recv", 0}, false};
    for (;;) {
        int received = net_recv_discard(sock, buffer, piece_bytes);
        if (received == NET_WOULD_BLOCK) {
            std::uint32_t left_ms = count_time_left_ms(count);
            bool deadline = left_ms <= IDLE_LIMIT_MS;
            int ready = net_wait_readable(sock, deadline ? left_ms : IDLE_LIMIT_MS);
            if (ready == NET_SOCKET_ERROR)
                return failed_receive(result, NET_WAIT_CALL);
            if (ready == 0)
                // Nothing for IDLE_LIMIT_MS: the timed-out receive of a blocking socket.
                return deadline ? result : failed_receive(result, "recv");
            continue;
        }
        if (received <= 0) {
            result.peer_closed = received == 0;
            return received < 0 ? failed_receive(result, "recv") : result;
        }
        result.total_bytes += received;
        if (!count_moved_and_go_on(count, received, result.total_bytes))
            return result;
    }
}

ReceiveResult receive_until_close(NetSocket sock, char* buffer, int piece_bytes,
                                  std::uint32_t wait_ms)
{
    ReceiveResult result = {0, false, {"recv", 0}, false};
    std::uint32_t since_ms = tick_ms();
    for (;;) {
        std::uint32_t waited_ms = tick_ms() - since_ms;
        if (waited_ms >= wait_ms)
            return result;
        int ready = net_wait_readable(sock, wait_ms - waited_ms);
        if (ready == NET_SOCKET_ERROR)
            return failed_receive(result, NET_WAIT_CALL);
        if (ready == 0)
            return result;
        int received = net_recv_discard(sock, buffer, piece_bytes);
        if (received == NET_WOULD_BLOCK)
            continue;
        if (received <= 0) {
            result.peer_closed = received == 0;
            return received < 0 ? failed_receive(result, "recv") : result;
        }
        result.total_bytes += received;
    }
}

ReceiveResult receive_pieces(NetSocket sock, char* buffer, int piece_bytes, MeterCount* count,
                             std::int64_t already_bytes)
{
    return count->duration_ms > 0 ? receive_for(sock, buffer, piece_bytes, count, already_bytes)
                                  : receive_all(sock, buffer, piece_bytes, count, already_bytes);
}

ReceiveResult receive_pieces(NetSocket sock, char* buffer, int piece_bytes, FlowCount* count,
                             std::int64_t already_bytes)
{
    return count->duration_ms > 0 ? receive_for(sock, buffer, piece_bytes, count, already_bytes)
                                  : receive_all(sock, buffer, piece_bytes, count, already_bytes);
}
