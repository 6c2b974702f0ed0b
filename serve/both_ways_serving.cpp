// Both ways on one connection as a server serves it, of one client or many,
// and the pool's sampler that shows it.
#include "serve/both_ways_serving.h"

#include "meter/report.h"
#include "move/both_ways.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "flows/pool.h"

#include <cstdio>

static void sampler(void*)
{
    pool_run_sampler(nullptr);
}

bool server_sampler_start()
{
    return thread_start(sampler, nullptr);
}

// Both flows share one socket and are moved by the calling thread. On true the socket is closed
// and both flows are out of the pool, but receiving is still the caller's to free; on false the
// caller also has the socket and the pool entry to clean up.
bool serve_both_ways(Flow* receiving, const Opening& opening, const ServePlan& plan,
                     bool zero_copy, bool peer_named, void (*closing)(), Refusal* refusal)
{
    NetSocket sock = receiving->sock;
    Flow* sending = flow_create(sock, true, receiving->number, plan.send_buffer_bytes);
    if (sending == nullptr || !flow_resize_receive_buffer(receiving, plan.receive_buffer_bytes)) {
        if (sending != nullptr)
            flow_free(sending);
        // A null receive buffer marks the resizing as what failed, so its size is named; otherwise
        // the plan's piece size is.
        refusal->buffer_bytes =
            receiving->buffer == nullptr ? receiving->buffer_bytes : plan.piece_bytes;
        return false;
    }
    std::snprintf(sending->peer, sizeof sending->peer, "%s", receiving->peer);
    sending->label = receiving->label;
    sending->budget = plan.bounds.budget;
    sending->duration_ms = plan.bounds.duration_ms;
    sending->direction = FLOW_SEND;
    flow_begin_on_thread(sending);
    pool_lock();
    // The sampler reads them: under the lock. The receiving ends with the
    // client's end, whatever the server's own -t.
    receiving->direction = FLOW_RECEIVE;
    receiving->duration_ms = 0;
    pool_restart(receiving, false);
    pool_add(sending);
    pool_unlock();

    // Killed before its ending, the server resets the connection.
    net_set_reset_on_close(sock, true);
    // The send plan carries the byte budget with a time of 0; the time limit stands in
    // sending->duration_ms, set before the flow entered the pool.
    BothWays flows = {sock,
                      send_plan(sending->buffer, plan.piece_bytes, {sending->budget, 0}, zero_copy),
                      flow_count(sending), receiving->buffer, receiving->buffer_bytes,
                      flow_count(receiving)};
    BothWaysResult moved = move_both_ways(&flows, true, opening.data_bytes);
    // After a failure the reset stays armed, so the close below cuts the client off rather than
    // looking like a normal ending.
    if (!moved.failed)
        net_set_reset_on_close(sock, false);
    OptionalFigure sent_retransmits;
    OptionalFigure received_retransmits;
    // Both leave the pool while the socket is still open, so the sampler is not left with a flow
    // whose socket is closed.
    pool_lock();
    pool_remove(sending, &sent_retransmits);
    pool_remove(receiving, &received_retransmits);
    pool_unlock();
    if (closing != nullptr)
        closing();
    net_closesocket(sock);
    // Read once, before waiting for the lock: after a failure it is the end time of both ways, and
    // the wait must not lengthen it.
    std::uint32_t failed_ms = tick_ms();

    pool_lock();
    if (moved.failed)
        report_call_failure(moved.failure);
    report_flow_summary(sending, moved.sent_bytes, moved.failed ? failed_ms : moved.sent_end_ms,
                    sent_retransmits, peer_named);
    report_flow_summary(receiving, moved.received_bytes,
                    moved.failed ? failed_ms : moved.received_end_ms, received_retransmits,
                    peer_named);
    pool_unlock();
    flow_free(sending);
    return true;
}

// The first such client starts what a server of many has from the start.
static RunOutcome start_pool_once()
{
    static bool pool_started = false;
    if (pool_started)
        return run_done();
    if (!pool_start(false))
        return run_failed("thread", NO_ERROR_CODE, "ERROR: Failed to start a thread.\n");
    if (!server_sampler_start())
        return run_failed("thread", NO_ERROR_CODE, "\nERROR: Failed to start a thread.\n");
    // Reached only when both starts succeeded, so a failed start is not remembered as done.
    pool_started = true;
    return run_done();
}

RunOutcome serve_both_ways_alone(const ServedConnection& connection, const Opening& opening,
                                 const ServePlan& plan)
{
    RunOutcome started = start_pool_once();
    if (started.failed)
        return started;
    int piece_bytes = connection.limits->piece_bytes;
    // Made with the server's own piece size at first; serve_both_ways resizes it to the plan's
    // receive buffer.
    Flow* receiving = flow_create(connection.sock, false, connection.number, piece_bytes);
    if (receiving == nullptr) {
        net_closesocket(connection.sock);
        report_no_buffer(piece_bytes, connection.peer);
        return run_done();
    }
    std::snprintf(receiving->peer, sizeof receiving->peer, "%s", connection.peer);
    receiving->label = &connection.label;
    flow_begin_on_thread(receiving);
    pool_lock();
    // serve_both_ways restarts and removes this flow, so it has to be in the pool first.
    pool_add(receiving);
    pool_unlock();
    Refusal refusal;
    if (!serve_both_ways(receiving, opening, plan, connection.config->zero_copy, false, nullptr,
                         &refusal)) {
        // The refusal left the flow pooled and the socket open, so both are undone here; the
        // retransmits are dropped, as no summary follows.
        OptionalFigure retransmits;
        pool_lock();
        pool_remove(receiving, &retransmits);
        pool_unlock();
        net_closesocket(connection.sock);
        pool_lock();
        report_refusal(refusal, receiving->peer);
        pool_unlock();
    }
    flow_free(receiving);
    return run_done();
}
