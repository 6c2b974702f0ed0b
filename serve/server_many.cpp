// The server of many clients at once: an accept loop that takes a slot per
// connection, each connection served on a thread of its own as a flow of
// the pool, whose sampler shows their sum.
#include "serve/server_many.h"

#include "flows/pool.h"
#include "meter/report.h"
#include "move/idle_limit.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "run/run_record.h"
#include "serve/both_ways_serving.h"
#include "serve/datagram_session.h"
#include "serve/listeners.h"
#include "serve/opening.h"
#include "serve/serving.h"

#include <atomic>
#include <cstdio>
#include <new>

// The pause before an accept that failed is tried again (ms).
static const std::uint32_t ACCEPT_RETRY_MS = 100;

// Connections being served, counted by the accept loop as it takes one and
// by a connection's thread right before it closes the socket, so that a
// client that follows right after another's end finds its slot free.
static std::atomic<int> slots_in_use(0);

// Connections announced and not yet summarized, under the pool's lock: at 0
// the server waits for a new one.
static int announced = 0;

// With the lock held: the end of a connection's messages.
static void connection_reported_over()
{
    if (--announced == 0)
        report->server_waiting();
}

static void slot_freed()
{
    slots_in_use.fetch_sub(1);
}

// A connection that is done moving data: out of the pool, its slot free,
// its socket closed; *retransmits gets the kernel's last figure.
static void close_connection(ServedConnection* connection, OptionalFigure* retransmits)
{
    pool_lock();
    pool_remove(connection->flow, retransmits);
    pool_unlock();
    slot_freed();
    net_closesocket(connection->sock);
}

static RunOutcome refuse(ServedConnection* connection, const Refusal& refusal)
{
    OptionalFigure retransmits;
    close_connection(connection, &retransmits);
    pool_lock();
    report_refusal(refusal, connection->peer);
    connection_reported_over();
    pool_unlock();
    return run_done();
}

// A connection one way, closed, then its lines: how it ended, and its summary.
static RunOutcome end_one_way(ServedConnection* connection, const Served& served)
{
    OptionalFigure retransmits = UNKNOWN_FIGURE;
    close_connection(connection, &retransmits);
    pool_lock();
    report_served_end(served);
    report_flow_summary(connection->flow, served.total_bytes, served.end_ms, retransmits, true);
    connection_reported_over();
    pool_unlock();
    return run_done();
}

static RunOutcome receive(ServedConnection* connection, const Opening& opening,
                          const ServePlan& plan)
{
    FlowCount count = flow_count(connection->flow);
    ReceiveResult received = server_receive_one_way(connection->sock, connection->buffer,
                                                    plan.piece_bytes, opening, &count);
    Served served = {received.failed ? TRANSFER_FAILED : TRANSFER_COMPLETE,
                     received.total_bytes, received.failure, tick_ms()};
    return end_one_way(connection, served);
}

static RunOutcome send(ServedConnection* connection, const Opening& opening,
                       const ServePlan& plan, char* buffer)
{
    Flow* stream = connection->flow;
    if (opening.verdict == HELLO_VALID) {
        // Its measurement begins again, as a sending one, of what was asked.
        pool_lock();
        stream->budget = plan.bounds.budget;
        stream->duration_ms = plan.bounds.duration_ms;
        pool_restart(stream, true);
        pool_unlock();
    }
    FlowCount count = flow_count(stream);
    Served served = server_send_one_way(
        connection->sock, buffer,
        send_plan(buffer, plan.piece_bytes, plan.bounds, connection->config->zero_copy), &count,
        opening.verdict == HELLO_VALID);
    return end_one_way(connection, served);
}

static RunOutcome both_ways(ServedConnection* connection, const Opening& opening,
                            const ServePlan& plan)
{
    Refusal refusal;
    if (!serve_both_ways(connection->flow, opening, plan, connection->config->zero_copy, true,
                         slot_freed, &refusal))
        return refuse(connection, refusal);
    pool_lock();
    connection_reported_over();
    pool_unlock();
    return run_done();
}

static RunOutcome datagrams(ServedConnection* connection, const ServePlan& plan)
{
    // Out of the pool until its datagrams move: what its control connection
    // carries is no part of the live line.
    OptionalFigure retransmits;
    pool_lock();
    pool_remove(connection->flow, &retransmits);
    pool_unlock();
    serve_udp_session(*connection, plan, slot_freed);
    pool_lock();
    connection_reported_over();
    pool_unlock();
    return run_done();
}

// Under the lock: the sampler reads it.
static void served_as(ServedConnection* connection, ServedWay way)
{
    pool_lock();
    connection->label.way = way;
    connection->label.way_known = true;
    pool_unlock();
}

static const ServeWays POOLED = {served_as, refuse, receive, send, both_ways, datagrams};

// A connection's thread: what its opening asks, served to its end.
static void serve_connection(void* argument)
{
    ServedConnection* connection = static_cast<ServedConnection*>(argument);
    Flow* stream = connection->flow;
    flow_begin_on_thread(stream);
    Opening opening = stream->sending ? opening_peek(connection->sock)
                                      : opening_read(connection->sock, connection->buffer,
                                                     connection->limits->piece_bytes);
    serve_opening(connection, opening, POOLED);
    flow_free(stream);
    delete connection;
}

// A client over the limit: reset at once, so that it fails at once instead of
// measuring a queue.
static void refuse_over_limit(NetSocket client, const char* peer_text, int connections)
{
    net_set_reset_on_close(client, true);
    net_closesocket(client);
    pool_lock();
    report->server_refused(peer_text, connections);
    pool_unlock();
}

// A connection that could not be served: its lines, and the connection
// closed, with no summary.
static void give_up(NetSocket client, const char* peer_text, int number, int out_of_memory_bytes)
{
    slots_in_use.fetch_sub(1);
    int peer_port = peer_label_of(client).port;
    net_closesocket(client);
    pool_lock();
    ++announced;
    report->server_connected(peer_text, peer_port, number);
    if (out_of_memory_bytes > 0)
        report_error("allocate", NO_ERROR_CODE,
                     "\nERROR: Failed to allocate a buffer of %d bytes.\n", out_of_memory_bytes);
    else
        report_error("thread", NO_ERROR_CODE, "\nERROR: Failed to start a thread.\n");
    connection_reported_over();
    pool_unlock();
}

// True from a failed accept to the next one that takes a connection: its
// line is printed once a run of failures.
static bool accept_failing = false;

// A failed accept (descriptors, buffers or memory run out, or the system's
// own trouble with a connection in the queue) ends no server of many: its
// line once, then a retry after a pause, so that the loop does not spin on a
// listener that stays readable.
static void retry_after(const CallFailure& failure)
{
    if (!accept_failing) {
        pool_lock();
        report_error(failure.call, failure.code, "\nERROR - %s() failed %d, retrying.\n",
                     failure.call, failure.code);
        pool_unlock();
        accept_failing = true;
    }
    thread_sleep_ms(ACCEPT_RETRY_MS);
}

// The record of an accepted connection and its flow, before its thread
// starts; nullptr when memory ran out.
static ServedConnection* connection_create(NetSocket client, const NetAddress& peer,
                                           const char* peer_text, int number,
                                           const RunConfig& config, const ServerLimits& limits,
                                           const Listeners& listeners)
{
    Flow* stream = flow_create(client, limits.reverse, number, limits.piece_bytes);
    if (stream == nullptr)
        return nullptr;
    ServedConnection* connection = new (std::nothrow) ServedConnection{
        client, number, stream->peer, peer, stream->buffer, &config, &limits, &listeners,
        stream, 0, peer_label_of(client)};
    if (connection == nullptr) {
        flow_free(stream);
        return nullptr;
    }
    stream->label = &connection->label;
    std::snprintf(stream->peer, sizeof stream->peer, "%s", peer_text);
    stream->peer_address = peer;
    // What a plain client is served, until its opening says otherwise: a
    // receiving server ignores -t, and receives until its client ends.
    ServePlan plain = admit_plain(limits);
    stream->budget = plain.bounds.budget;
    stream->duration_ms = plain.bounds.duration_ms;
    return connection;
}

RunOutcome run_server_pool(const RunConfig& config, const ServerLimits& limits)
{
    // The console's writer first: no line, the banner included, waits on
    // the output.
    if (!pool_start(false))
        return run_failed("thread", NO_ERROR_CODE, "ERROR: Failed to start a thread.\n");
    report->server_starting(run_record(config));
    // A burst of clients is refused by the program, not reset by the
    // system's queue: the largest backlog the system takes.
    Listeners listeners;
    RunOutcome failure;
    if (!open_listeners(config, NET_MAX_BACKLOG, &listeners, &failure))
        return failure;
    if (!server_sampler_start())
        return run_failed("thread", NO_ERROR_CODE, "ERROR: Failed to start a thread.\n");
    pool_lock();
    report->server_waiting();
    pool_unlock();
    int next_number = 1;
    for (;;) {
        NetAddress peer;
        CallFailure accept_failure;
        NetSocket client = accept_next(listeners, config, &peer, &accept_failure);
        if (client == NET_INVALID_SOCKET) {
            retry_after(accept_failure);
            continue;
        }
        accept_failing = false;
        char peer_text[NET_ADDRESS_TEXT_SIZE];
        net_address_text(peer, peer_text);
        // The accept loop alone takes slots: none can be taken meanwhile.
        if (slots_in_use.load() >= config.connections) {
            refuse_over_limit(client, peer_text, config.connections);
            continue;
        }
        slots_in_use.fetch_add(1);
        int number = next_number++;
        // A receive or send that times out ends the connection.
        // Not tested: a socket that refuses the limit is served without one.
        net_set_time_limits(client, IDLE_LIMIT_MS);
        ServedConnection* connection =
            connection_create(client, peer, peer_text, number, config, limits, listeners);
        if (connection == nullptr) {
            give_up(client, peer_text, number, limits.piece_bytes);
            continue;
        }
        // Under the lock the new thread's messages wait for its connected
        // line, which comes in the order of accepting.
        pool_lock();
        if (!thread_start(serve_connection, connection)) {
            pool_unlock();
            flow_free(connection->flow);
            delete connection;
            give_up(client, peer_text, number, 0);
            continue;
        }
        ++announced;
        report->server_connected(peer_text, connection->label.port, number);
        pool_add(connection->flow);
        pool_unlock();
    }
}
