#include "move/sending.h"

#include "meter/report.h"
#include "platform/tick.h"
#include "move/idle_limit.h"

#include <atomic>

static const std::uint64_t BYTES_PER_MEGABYTE = 1048576;

std::uint64_t byte_budget(std::int32_t megabytes)
{
    // 64 bits: in 32 the budget would wrap at 4096 megabytes.
    return static_cast<std::uint64_t>(megabytes) * BYTES_PER_MEGABYTE;
}

SendPlan send_plan(const char* buffer, int piece_bytes, const SendBounds& bounds, bool zero_copy)
{
    SendPlan plan = {buffer,    piece_bytes,      bounds.budget, bounds.duration_ms,
                     false,     zero_copy,        net_send_copying, nullptr};
    return plan;
}

void sender_choose(SendPlan* plan, NetSocket sock)
{
    net_set_nonblocking(sock);
    plan->send = net_send_copying;
    plan->splicer = plan->zero_copy ? net_splicer_create(plan->piece_bytes) : nullptr;
    if (plan->splicer != nullptr)
        plan->send = net_send_spliced;
}

// Said once a run, by whichever connection's sending meets it first.
static std::atomic<bool> refusal_told(false);

void sender_release(SendPlan* plan)
{
    if (plan->splicer == nullptr)
        return;
    net_splicer_free(plan->splicer);
    plan->splicer = nullptr;
    if (net_splice_refused() && !refusal_told.exchange(true))
        report->hint("Zero copy is not available here; sending with copies.\n");
}

SendBounds send_bounds(std::uint64_t amount_bytes, std::uint32_t duration_ms)
{
    SendBounds bounds = {amount_bytes, 0};
    if (duration_ms > 0) {
        bounds.budget = NO_BUDGET;
        bounds.duration_ms = duration_ms;
    }
    return bounds;
}

// How a wait for room to send ended.
enum RoomWait {
    ROOM_FREE,       // the send may be tried again
    ROOM_ENDED,      // the transfer ends as result->end says
    ROOM_TIMED_OUT,  // no room within the wait's limit
};

// A send that took nothing. Waits up to limit_ms for room. *peer_closed
// remembers a receiver that half-closed its side, which is no reason to stop
// but is no longer news.
static RoomWait wait_for_room(NetSocket sock, int sent, const SendPlan& plan,
                              std::uint32_t limit_ms, bool* peer_closed, SendResult* result)
{
    if (sent != NET_WOULD_BLOCK) {
        result->failure = call_failed("send");
        result->end = TRANSFER_FAILED;
        return ROOM_ENDED;
    }
    for (;;) {
        int seen = net_wait_to_send(sock, plan.watch_incoming && !*peer_closed, limit_ms);
        if (seen == NET_SOCKET_ERROR) {
            result->failure = call_failed(NET_WAIT_CALL);
            result->end = TRANSFER_FAILED;
            return ROOM_ENDED;
        }
        if (seen == 0)
            return ROOM_TIMED_OUT;
        if ((seen & NET_HAS_INCOMING) != 0) {
            int waiting = net_peek(sock);
            if (waiting > 0) {
                result->end = TRANSFER_PEER_SENDING;
                return ROOM_ENDED;
            }
            if (waiting == 0)
                *peer_closed = true;
            else if (waiting == NET_SOCKET_ERROR)
                return ROOM_FREE;  // the next send reports the error
        }
        if ((seen & NET_CAN_SEND) != 0)
            return ROOM_FREE;
    }
}

// A wait that found no room for IDLE_LIMIT_MS: a send past its time limit.
static bool idle_too_long(SendResult* result)
{
    result->end = TRANSFER_FAILED;
    result->failure = call_failed("send");
    return false;
}

// The same, true when the send may be tried again, else false with
// result->end saying how the transfer ends: for room, in steps that end when
// the count's next report is due, so that a long wait for room never
// stretches a report's interval; for a timed transfer no longer than the
// time left (the transfer then ends complete, its waiting send abandoned).
template <typename Count>
static bool wait_for_room_on_time(NetSocket sock, int sent, const SendPlan& plan, bool timed,
                                  Count* count, bool* peer_closed, SendResult* result)
{
    const std::uint32_t since_ms = tick_ms();
    for (;;) {
        std::uint32_t waited_ms = tick_ms() - since_ms;
        std::uint32_t idle_ms = waited_ms < IDLE_LIMIT_MS ? IDLE_LIMIT_MS - waited_ms : 0;
        std::uint32_t left_ms = timed ? count_time_left_ms(count) : idle_ms;
        bool deadline = timed && left_ms <= idle_ms;
        std::uint32_t limit_ms = deadline ? left_ms : idle_ms;
        std::uint32_t report_ms = count_ms_to_report(count);
        // A report due at the time itself is made first.
        bool report_first = report_ms <= limit_ms;
        RoomWait waited =
            wait_for_room(sock, sent, plan, report_first ? report_ms : limit_ms, peer_closed, result);
        if (waited != ROOM_TIMED_OUT)
            return waited == ROOM_FREE;
        if (report_first) {
            count_report_if_due(count);
            continue;
        }
        if (!deadline)
            return idle_too_long(result);
        result->end = TRANSFER_COMPLETE;
        result->failure = call_failed("send");
        return false;
    }
}

// The whole budget in pieces of at most piece_bytes.
template <typename Count>
static SendResult send_budget(NetSocket sock, const SendPlan& plan, Count* count)
{
    SendResult result = {TRANSFER_COMPLETE, 0, {"send", 0}};
    bool peer_closed = false;
    std::uint64_t remaining = plan.budget;
    const std::uint64_t whole_piece = static_cast<std::uint64_t>(plan.piece_bytes);
    // The first send goes out before the budget is tested: -m0 sends 0 bytes,
    // which returns 0 and ends the loop.
    do {
        int piece = remaining < whole_piece ? static_cast<int>(remaining) : plan.piece_bytes;
        int sent = plan.send(plan.splicer, sock, plan.buffer, piece);
        if (sent <= 0) {
            if (sent == 0 ||
                !wait_for_room_on_time(sock, sent, plan, false, count, &peer_closed, &result))
                break;
            continue;
        }
        result.total_bytes += sent;
        count_moved(count, sent, result.total_bytes);
        remaining -= static_cast<std::uint64_t>(sent);
    } while (remaining != 0);
    return result;
}

// Pieces of piece_bytes until the count says the time is up, tested after
// each send, or a send still waits when it is.
template <typename Count>
static SendResult send_for(NetSocket sock, const SendPlan& plan, Count* count)
{
    SendResult result = {TRANSFER_COMPLETE, 0, {"send", 0}};
    bool peer_closed = false;
    bool go_on;
    do {
        int sent = plan.send(plan.splicer, sock, plan.buffer, plan.piece_bytes);
        if (sent < 0) {
            if (!wait_for_room_on_time(sock, sent, plan, true, count, &peer_closed, &result))
                break;
            go_on = true;
            continue;
        }
        result.total_bytes += sent;
        go_on = count_moved_and_go_on(count, sent, result.total_bytes);
    } while (go_on);
    return result;
}

// The budget, for no longer than the time: a server's caps on a request.
template <typename Count>
static SendResult send_budget_for(NetSocket sock, const SendPlan& plan, Count* count)
{
    SendResult result = {TRANSFER_COMPLETE, 0, {"send", 0}};
    bool peer_closed = false;
    std::uint64_t remaining = plan.budget;
    const std::uint64_t whole_piece = static_cast<std::uint64_t>(plan.piece_bytes);
    bool go_on = remaining != 0;
    while (go_on) {
        int piece = remaining < whole_piece ? static_cast<int>(remaining) : plan.piece_bytes;
        int sent = plan.send(plan.splicer, sock, plan.buffer, piece);
        if (sent < 0) {
            if (!wait_for_room_on_time(sock, sent, plan, true, count, &peer_closed, &result))
                break;
            continue;
        }
        result.total_bytes += sent;
        remaining -= static_cast<std::uint64_t>(sent);
        go_on = count_moved_and_go_on(count, sent, result.total_bytes) && remaining != 0;
    }
    return result;
}

// The loop the plan asks for, chosen once.
template <typename Count>
static SendResult send_as_planned(NetSocket sock, const SendPlan& plan, Count* count)
{
    if (plan.duration_ms == 0)
        return send_budget(sock, plan, count);
    return plan.budget == NO_BUDGET ? send_for(sock, plan, count)
                                    : send_budget_for(sock, plan, count);
}

SendResult send_pieces(NetSocket sock, const SendPlan& plan, MeterCount* count)
{
    return send_as_planned(sock, plan, count);
}

SendResult send_pieces(NetSocket sock, const SendPlan& plan, FlowCount* count)
{
    return send_as_planned(sock, plan, count);
}

// A server that has not closed: the transfer is what it acknowledged, timed
// to its last acknowledgement (never before the last send), where the system
// tells; else what send took, timed to the last send.
static void count_what_arrived(NetSocket sock, std::uint32_t last_send_ms, ClientSent* ended)
{
    ended->end_ms = last_send_ms;
    int queued = net_unacknowledged_bytes(sock);
    TcpKernelRecord record;
    if (queued < 0 || !net_tcp_record(sock, &record))
        return;
    // The half-close's FIN waits behind what is left, one sequence number of the queue's.
    std::int64_t unacknowledged = queued > 0 ? queued - 1 : 0;
    ended->total_bytes =
        ended->total_bytes > unacknowledged ? ended->total_bytes - unacknowledged : 0;
    std::uint32_t now = tick_ms();
    if (record.ms_since_ack < now - last_send_ms)
        ended->end_ms = now - record.ms_since_ack;
}

ClientSent client_end_sending(NetSocket sock, char* buffer, int piece_bytes,
                              const SendResult& sent, const ReportClock& reports)
{
    ClientSent ended = {true, sent.failure, sent.total_bytes, false, 0};
    if (sent.end == TRANSFER_FAILED)
        return ended;
    std::uint32_t last_send_ms = tick_ms();
    TransferEnd close = end_sending(sock, buffer, piece_bytes, true, reports, &ended.failure);
    ended.failed = close == TRANSFER_FAILED;
    ended.peer_closed = close == TRANSFER_COMPLETE;
    if (ended.peer_closed) {
        ended.end_ms = tick_ms();
    } else if (close == TRANSFER_NOT_CLOSED) {
        CallFailure timed_out = call_failed("recv");
        count_what_arrived(sock, last_send_ms, &ended);
        // Nothing acknowledged in all that time: the transfer measured nothing.
        if (ended.total_bytes == 0 && sent.total_bytes > 0) {
            ended.failed = true;
            ended.failure = timed_out;
        }
    }
    return ended;
}

TransferEnd end_sending(NetSocket sock, char* buffer, int length, bool discard_incoming,
                        const ReportClock& reports, CallFailure* failure)
{
    // What send took may still sit in buffers on either side: the transfer
    // ends when the receiver has read it all and closed. A failed half-close
    // leaves it to the wait.
    net_shutdown_send(sock);
    return await_close(sock, buffer, length, CLOSE_WAIT_MS, discard_incoming, reports, failure);
}

TransferEnd await_close(NetSocket sock, char* buffer, int length, std::uint32_t limit_ms,
                        bool discard_incoming, const ReportClock& reports, CallFailure* failure)
{
    const std::uint32_t waiting_since_ms = tick_ms();
    for (;;) {
        std::uint32_t waited_ms = tick_ms() - waiting_since_ms;
        if (waited_ms >= limit_ms)
            return TRANSFER_NOT_CLOSED;
        std::uint32_t left_ms = limit_ms - waited_ms;
        std::uint32_t report_ms = reports.ms_to_report();
        bool report_first = report_ms < left_ms;
        int ready = net_wait_readable(sock, report_first ? report_ms : left_ms);
        if (ready == NET_SOCKET_ERROR) {
            *failure = call_failed(NET_WAIT_CALL);
            return TRANSFER_FAILED;
        }
        if (ready == 0 && report_first) {
            reports.report_if_due();
            continue;
        }
        if (ready == 0)
            return TRANSFER_NOT_CLOSED;
        // What is read here is never counted.
        int received = discard_incoming ? net_recv(sock, buffer, length) : net_peek(sock);
        if (received == 0)
            return TRANSFER_COMPLETE;
        if (received == NET_SOCKET_ERROR) {
            *failure = call_failed("recv");
            return TRANSFER_FAILED;
        }
        if (received > 0 && !discard_incoming)
            return TRANSFER_PEER_SENDING;
        // Data read and dropped, or nothing after all: wait on.
    }
}
