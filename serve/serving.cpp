// The dispatch of a connection's opening, and the ends and lines every
// server connection shares.
#include "serve/serving.h"

#include "meter/report.h"
#include "platform/memory.h"
#include "platform/tick.h"
#include "run/closing_formats.h"

// Turns a client's opening into one call on the server's ServeWays table, and settles how a
// server's send ended. serve_opening refuses or admits the request, notes its way, then
// dispatches, with serve_send finding a buffer where the way is a send. send_start has to run
// before the first byte goes out, since serve_sending later subtracts its figure from a new
// reading. Nothing here closes a connection: that is left to the ways, and the report functions
// only print.
SendStart send_start(NetSocket client, bool reset_ends)
{
    SendStart start = {reset_ends, UNKNOWN_FIGURE};
    if (reset_ends)
        start.acked = tcp_bytes_acked(client);
    return start;
}

// What the client acknowledged since start, unknown where the system does not tell.
static OptionalFigure acked_since_start(NetSocket client, const SendStart& start)
{
    OptionalFigure acked = tcp_bytes_acked(client);
    // A difference needs both readings, and a second one below the first would make a negative
    // count. From 1000 at the start to 51000 now, the result is 50000.
    if (!start.acked.known || !acked.known || acked.value < start.acked.value)
        return UNKNOWN_FIGURE;
    acked.value -= start.acked.value;
    return acked;
}

Served serve_sending(NetSocket client, char* buffer, int piece_bytes, const SendResult& sent,
                     const SendStart& start, const ReportClock& reports)
{
    Served served = {sent.end, sent.total_bytes, sent.failure, tick_ms()};
    // Kept now, as end_sending below overwrites served.end: the later test must still know that
    // the send itself completed.
    bool time_up = served.end == TRANSFER_COMPLETE && start.reset_ends;
    // A client that stops at its time and resets counted what had reached
    // it by then, not what still sat in the buffers.
    OptionalFigure acked = time_up ? acked_since_start(client, start) : UNKNOWN_FIGURE;
    if (served.end == TRANSFER_COMPLETE)
        served.end = end_sending(client, buffer, piece_bytes, false, reports, &served.failure);
    // Only a close that came moves the end; otherwise the time taken on entry, right after the
    // last send, stands.
    if (served.end == TRANSFER_COMPLETE)
        served.end_ms = tick_ms();
    // Only a reset is forgiven, and only after a timed send that completed; a failure with another
    // code stays a failure.
    if (time_up && served.end == TRANSFER_FAILED && net_code_is_reset(served.failure.code)) {
        served.end = TRANSFER_NOT_CLOSED;
        // With 10000000 bytes sent and 9400000 acknowledged, the total becomes 9400000; with no
        // figure the sent total stays.
        if (acked.known)
            served.total_bytes = acked.value;
    }
    // The ending was ours: close as gracefully as the system does.
    if (served.end == TRANSFER_COMPLETE || served.end == TRANSFER_NOT_CLOSED)
        net_set_reset_on_close(client, false);
    return served;
}

void report_served_end(const Served& served)
{
    if (served.end == TRANSFER_FAILED)
        report_call_failure(served.failure);
    else if (served.end == TRANSFER_PEER_SENDING)
        report_error("direction", NO_ERROR_CODE,
                     "\nERROR: The client is sending; start it with -R.\n");
}

void report_bad_request(const char* peer)
{
    report_error("hello", NO_ERROR_CODE, "\nERROR: Bad request from %s.\n", peer);
}

void report_no_buffer(int piece_bytes, const char* peer)
{
    report_error("allocate", NO_ERROR_CODE,
                 "\nERROR: Failed to allocate a buffer of %d bytes for %s.\n", piece_bytes, peer);
}

void report_flow_summary(Flow* stream, std::int64_t total_bytes, std::uint32_t end_ms,
                         OptionalFigure retransmits, bool peer_named)
{
    Summary summary = flow_summary(
        stream, total_bytes, end_ms, closing_format_of(stream->direction, SERVER_CLOSING_FORMAT),
        retransmits);
    summary.direction = stream->direction;
    // Points at this call's own parameter, so the summary must be used before the return.
    summary.end_ms = &end_ms;
    summary.peer = peer_named ? stream->peer : nullptr;
    report->summary(summary);
}

void report_refusal(const Refusal& refusal, const char* peer)
{
    if (refusal.buffer_bytes == 0)
        report_bad_request(peer);
    else
        report_no_buffer(refusal.buffer_bytes, peer);
}

// A send from the server's own buffer where the pieces fit in it, else
// from one of their own, refused where memory ran out.
static RunOutcome serve_send(ServedConnection* connection, const Opening& opening,
                             const ServePlan& plan, const ServeWays& ways)
{
    char* buffer = connection->buffer;
    // Pieces that fit cost no allocation: a need of 65536 bytes with limits of 131072 uses the
    // connection's buffer.
    if (plan.send_buffer_bytes > connection->limits->piece_bytes) {
        buffer = page_aligned_alloc(static_cast<std::size_t>(plan.send_buffer_bytes));
        // The refusal carries the piece size, not the size allocated; a figure other than 0 is
        // what makes report_refusal print the memory line.
        if (buffer == nullptr)
            return ways.refuse(connection, {plan.piece_bytes});
    }
    RunOutcome outcome = ways.send(connection, opening, plan, buffer);
    // The pointers differ only where this call allocated; the connection's own buffer is not freed
    // here.
    if (buffer != connection->buffer)
        page_aligned_free(buffer);
    return outcome;
}

PeerLabel peer_label_of(NetSocket client)
{
    std::uint16_t port = 0;
    // The port stays -1 where the system does not tell it, and the way is a placeholder until
    // way_known is set.
    PeerLabel label = {-1, false, SERVED_RECEIVE};
    if (net_peer_port(client, &port) == 0)
        label.port = net_ntohs(port);
    return label;
}

static ServedWay way_of(ServeKind kind)
{
    switch (kind) {
    case SERVE_SEND:
        return SERVED_SEND;
    case SERVE_BOTH_WAYS:
        return SERVED_BOTH_WAYS;
    case SERVE_DATAGRAMS_RECEIVED:
        return SERVED_DATAGRAMS_RECEIVED;
    case SERVE_DATAGRAMS_SENT:
        return SERVED_DATAGRAMS_SENT;
    case SERVE_RECEIVE:
        break;
    }
    return SERVED_RECEIVE;
}

RunOutcome serve_opening(ServedConnection* connection, const Opening& opening,
                         const ServeWays& ways)
{
    // The hello is looked at only when valid. A verdict neither bad nor valid passes on, to be
    // served as a plain client.
    if (opening.verdict == HELLO_BAD ||
        (opening.verdict == HELLO_VALID &&
         !request_carried(opening.hello, connection->peer_address.is_ipv6)))
        return ways.refuse(connection, {0});
    const ServerLimits& limits = *connection->limits;
    ServePlan plan = opening.verdict == HELLO_VALID ? admit_request(opening.hello, limits)
                                                    : admit_plain(limits);
    // Comes before the dispatch, because a way returns only once the connection is over.
    ways.served_as(connection, way_of(plan.kind));
    switch (plan.kind) {
    case SERVE_RECEIVE:
        return ways.receive(connection, opening, plan);
    case SERVE_SEND:
        return serve_send(connection, opening, plan, ways);
    case SERVE_BOTH_WAYS:
        return ways.both_ways(connection, opening, plan);
    // Both directions share one way, which tells them apart by the plan.
    case SERVE_DATAGRAMS_RECEIVED:
    case SERVE_DATAGRAMS_SENT:
        break;
    }
    return ways.datagrams(connection, plan);
}
