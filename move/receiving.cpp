#include "move/receiving.h"

#include "move/idle_limit.h"
#include "move/low_water.h"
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

// Until the peer closes, on a socket made non-blocking, under a low-water
// mark that follows the rate (move/low_water.h), worked out on a wait at most
// once a tick. A wait under a mark above a byte lasts LOW_WATER_WAIT_MS at
// most, and no longer than until the meter's next report is due; one that
// runs out takes what is queued below the mark and sets it back to a byte,
// so that bytes are counted and lines made as a receive at every byte would,
// but for that wait. Nothing for IDLE_LIMIT_MS fails, as a blocking receive
// past its time limit does.
static ReceiveResult receive_all_marked(NetSocket sock, char* buffer, int piece_bytes,
                                        MeterCount* count, std::int64_t already_bytes)
{
    ReceiveResult result = {already_bytes, false, {"recv", 0}, false};
    int mark = 1;
    std::uint32_t look_ms = tick_ms();
    std::int64_t look_bytes = already_bytes;
    std::uint32_t idle_since_ms = look_ms;  // when a wait last found the total grown
    std::int64_t idle_bytes = already_bytes;
    for (;;) {
        int received = net_recv_discard(sock, buffer, piece_bytes);
        if (received > 0) {
            result.total_bytes += received;
            count_moved(count, received, result.total_bytes);
            continue;
        }
        if (received != NET_WOULD_BLOCK) {
            result.peer_closed = received == 0;
            return received < 0 ? failed_receive(result, "recv") : result;
        }
        std::uint32_t now = tick_ms();
        if (result.total_bytes != idle_bytes) {
            idle_since_ms = now;
            idle_bytes = result.total_bytes;
        }
        if (now != look_ms) {
            int next = low_water_mark(result.total_bytes - look_bytes, now - look_ms);
            if (next != mark && net_set_receive_low_water(sock, next) == 0)
                mark = next;
            look_ms = now;
            look_bytes = result.total_bytes;
        }
        std::uint32_t idle_ms = now - idle_since_ms;
        std::uint32_t wait_ms = idle_ms < IDLE_LIMIT_MS ? IDLE_LIMIT_MS - idle_ms : 0;
        if (mark > 1) {
            std::uint32_t to_report_ms = count_ms_to_report(count);
            if (LOW_WATER_WAIT_MS < wait_ms)
                wait_ms = LOW_WATER_WAIT_MS;
            if (to_report_ms < wait_ms)
                wait_ms = to_report_ms;
        }
        int ready = net_wait_readable(sock, wait_ms);
        if (ready == NET_SOCKET_ERROR)
            return failed_receive(result, NET_WAIT_CALL);
        if (ready == 0 && mark == 1)
            // Nothing for IDLE_LIMIT_MS: the timed-out receive of a blocking socket.
            return failed_receive(result, "recv");
        if (ready == 0) {
            net_set_receive_low_water(sock, 1);
            mark = 1;
            look_ms = tick_ms();
            look_bytes = result.total_bytes;
        }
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
    if (count->duration_ms > 0)
        return receive_for(sock, buffer, piece_bytes, count, already_bytes);
    // Where the system has no low-water mark, a blocking receive at every byte.
    if (net_set_receive_low_water(sock, 1) != 0 || net_set_nonblocking(sock) != 0)
        return receive_all(sock, buffer, piece_bytes, count, already_bytes);
    return receive_all_marked(sock, buffer, piece_bytes, count, already_bytes);
}

ReceiveResult receive_pieces(NetSocket sock, char* buffer, int piece_bytes, FlowCount* count,
                             std::int64_t already_bytes)
{
    return count->duration_ms > 0 ? receive_for(sock, buffer, piece_bytes, count, already_bytes)
                                  : receive_all(sock, buffer, piece_bytes, count, already_bytes);
}
