#include "move/both_ways.h"

#include "platform/net.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "move/counting.h"
#include "move/idle_limit.h"
#include "move/sending.h"

// At most this much is sent between two receives (bytes), and never more
// than one receive takes: each receive is a call and an acknowledgment.
static const std::int64_t SEND_BURST_BYTES = 512 * 1024;

namespace {
// Where the loop stands.
struct Moving {
    bool sending;
    bool receiving;
    std::uint64_t remaining;  // of the budget, when there is one
    std::int64_t burst_bytes; // sent at most between two receives
    bool watching_taken;      // a client that has sent all looks for the server to have it
    bool taken;               // ...and it has: result.sent_end_ms says when
};
}  // namespace

// The sending is done: half-close, so that the peer's receive ends.
static void finish_sending(NetSocket sock, Moving* moving, BothWaysResult* result)
{
    moving->sending = false;
    net_shutdown_send(sock);
    result->sent_end_ms = tick_ms();
}

static bool failed(BothWaysResult* result, const char* call)
{
    result->failed = true;
    result->failure = call_failed(call);
    return false;
}

// One send; false when the loop ends.
static bool send_once(NetSocket sock, const SendPlan& plan, FlowCount* sent, bool* moved,
                      Moving* moving, BothWaysResult* result)
{
    bool budgeted = plan.budget != NO_BUDGET;
    const std::uint64_t whole_piece = static_cast<std::uint64_t>(plan.piece_bytes);
    int piece = budgeted && moving->remaining < whole_piece ? static_cast<int>(moving->remaining)
                                                             : plan.piece_bytes;
    if (piece == 0) {
        finish_sending(sock, moving, result);
        return true;
    }
    int taken = plan.send(plan.splicer, sock, plan.buffer, piece);
    if (taken == NET_WOULD_BLOCK)
        return true;
    if (taken < 0)
        return failed(result, "send");
    *moved = true;
    result->sent_bytes += taken;
    if (budgeted)
        moving->remaining -= static_cast<std::uint64_t>(taken);
    // The stop flag is raised only for a timed sending.
    bool go_on = count_moved_and_go_on(sent, taken, result->sent_bytes);
    if (!go_on || (budgeted && moving->remaining == 0))
        finish_sending(sock, moving, result);
    return true;
}

// Sends until the burst's bytes have gone or a send would wait; false when
// the loop ends.
static bool send_burst(NetSocket sock, const SendPlan& plan, FlowCount* sent, bool* moved,
                       Moving* moving, BothWaysResult* result)
{
    const std::int64_t burst_end = result->sent_bytes + moving->burst_bytes;
    do {
        bool sent_some = false;
        if (!send_once(sock, plan, sent, &sent_some, moving, result))
            return false;
        if (!sent_some)
            return true;
        *moved = true;
    } while (moving->sending && result->sent_bytes < burst_end);
    return true;
}

// One receive; false when the loop ends.
static bool receive_once(NetSocket sock, char* buffer, int piece_bytes, FlowCount* received,
                         bool server, bool* moved, Moving* moving, BothWaysResult* result)
{
    int got = net_recv_discard(sock, buffer, piece_bytes);
    if (got == NET_WOULD_BLOCK)
        return true;
    if (got < 0)
        return failed(result, "recv");
    if (got == 0) {
        // The peer's end of its side: a server stops sending then.
        moving->receiving = false;
        result->received_end_ms = tick_ms();
        if (server && moving->sending)
            finish_sending(sock, moving, result);
        return true;
    }
    *moved = true;
    result->received_bytes += got;
    count_moved(received, got, result->received_bytes);
    return true;
}

// A server's sending ends when the client's end has taken all of it.
// Not tested: where the system cannot tell, it ends at the half-close.
static void await_taken(NetSocket sock, BothWaysResult* result)
{
    const std::uint32_t since_ms = tick_ms();
    int waiting;
    while ((waiting = net_unacknowledged_bytes(sock)) > 0 && tick_ms() - since_ms < CLOSE_WAIT_MS)
        thread_sleep_ms(1);
    if (waiting == 0)
        result->sent_end_ms = tick_ms();
}

int both_ways_receive_bytes(int piece_bytes)
{
    int batch_bytes = net_discard_batch_bytes();
    return batch_bytes > piece_bytes ? batch_bytes : piece_bytes;
}

static BothWaysResult move(NetSocket sock, const SendPlan& plan, char* receive_buffer,
                           int receive_piece_bytes, FlowCount* sent, FlowCount* received,
                           bool server, std::int64_t already_received)
{
    BothWaysResult result = {0, already_received, 0, 0, false, {"send", 0}};
    std::int64_t burst_bytes =
        receive_piece_bytes < SEND_BURST_BYTES ? receive_piece_bytes : SEND_BURST_BYTES;
    Moving moving = {true, true, plan.budget, burst_bytes, !server, false};
    received->bytes->store(already_received, std::memory_order_relaxed);
    while (moving.sending || moving.receiving) {
        // A client's sending ends when the server has taken all of it, which
        // the server's own sending, still on its way, must not put off.
        if (!moving.sending && moving.watching_taken) {
            int waiting = net_unacknowledged_bytes(sock);
            moving.watching_taken = waiting > 0;
            moving.taken = waiting == 0;
            if (moving.taken)
                result.sent_end_ms = tick_ms();
        }
        bool moved = false;
        if (moving.sending && !send_burst(sock, plan, sent, &moved, &moving, &result))
            break;
        if (moving.receiving && !receive_once(sock, receive_buffer, receive_piece_bytes, received,
                                              server, &moved, &moving, &result))
            break;
        if (moved || (!moving.sending && !moving.receiving))
            continue;
        // Both would wait: for room or for data, no longer than the time
        // left, the wait for the server's end, or the idle limit.
        std::uint32_t limit_ms = IDLE_LIMIT_MS;
        bool deadline = false;
        bool closing = false;
        if (moving.sending && plan.duration_ms > 0) {
            std::uint32_t left_ms = count_time_left_ms(sent);
            deadline = left_ms <= limit_ms;
            if (deadline)
                limit_ms = left_ms;
        } else if (!moving.sending && !server) {
            std::uint32_t waited_ms = tick_ms() - result.sent_end_ms;
            closing = true;
            limit_ms = waited_ms < CLOSE_WAIT_MS ? CLOSE_WAIT_MS - waited_ms : 0;
        }
        int seen = moving.sending ? net_wait_to_send(sock, moving.receiving, limit_ms)
                                  : net_wait_readable(sock, limit_ms);
        if (seen == NET_SOCKET_ERROR) {
            failed(&result, NET_WAIT_CALL);
            break;
        }
        if (seen != 0)
            continue;
        if (deadline) {
            finish_sending(sock, &moving, &result);
        } else if (closing) {
            // The server has not ended its side: the receiving is timed to now.
            moving.receiving = false;
            result.received_end_ms = tick_ms();
        } else {
            failed(&result, moving.sending ? "send" : "recv");
            break;
        }
    }
    if (result.failed)
        return result;
    if (server)
        await_taken(sock, &result);
    else if (!moving.taken && result.received_end_ms - result.sent_end_ms < CLOSE_WAIT_MS)
        result.sent_end_ms = result.received_end_ms;  // where the system does not tell
    return result;
}

BothWaysResult move_both_ways(BothWays* flows, bool server, std::int64_t already_received)
{
    NetSocket sock = flows->sock;
    net_set_nonblocking(sock);
    SendPlan plan = flows->sending;
    plan.duration_ms = flows->sent.duration_ms;
    sender_choose(&plan, sock);
    BothWaysResult moved = move(sock, plan, flows->receive_buffer, flows->receive_bytes,
                                &flows->sent, &flows->received, server, already_received);
    sender_release(&plan);
    return moved;
}
