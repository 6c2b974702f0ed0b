// The server of one client at a time: each connection served on the main
// thread, counted by the one connection's meter.
#include "serve/server.h"

#include "meter/meter.h"
#include "meter/report.h"
#include "move/idle_limit.h"
#include "move/receiving.h"
#include "platform/net.h"
#include "run/closing_formats.h"
#include "run/piece_buffer.h"
#include "run/run_record.h"
#include "serve/admission.h"
#include "serve/both_ways_serving.h"
#include "serve/datagram_session.h"
#include "serve/listeners.h"
#include "serve/opening.h"
#include "serve/server_many.h"
#include "serve/serving.h"

static RunOutcome refuse(ServedConnection* connection, const Refusal& refusal)
{
    net_closesocket(connection->sock);
    report_refusal(refusal, connection->peer);
    return run_done();
}

// A plain client: reads, counts and discards what it sends until it closes,
// measured from before its first receive.
static RunOutcome receive(ServedConnection* connection, const Opening& opening,
                          const ServePlan& plan)
{
    MeterCount count = {connection->start_ms, 0};
    ReceiveResult received = server_receive_one_way(connection->sock, connection->buffer,
                                                    plan.piece_bytes, opening, &count);
    // A receive error ends only this client's transfer.
    if (received.failed)
        report_call_failure(received.failure);
    meter_stop();
    net_closesocket(connection->sock);
    report_summary(received.total_bytes, SERVER_CLOSING_FORMAT);
    return run_done();
}

// Sends from buffer as plan says, then the summary, timed to the client's close.
static RunOutcome send(ServedConnection* connection, const Opening& opening,
                       const ServePlan& plan, char* buffer)
{
    MeterCount count = {meter_start(), plan.bounds.duration_ms};
    meter_watch(connection->sock, true, connection->number);
    Served served = server_send_one_way(
        connection->sock, buffer,
        send_plan(buffer, plan.piece_bytes, plan.bounds, connection->config->zero_copy), &count,
        opening.verdict == HELLO_VALID);
    meter_stop();
    net_closesocket(connection->sock);
    report_served_end(served);
    report_summary_until(served.total_bytes, SERVER_CLOSING_FORMAT, served.end_ms);
    return run_done();
}

static RunOutcome both_ways(ServedConnection* connection, const Opening& opening,
                            const ServePlan& plan)
{
    return serve_both_ways_alone(*connection, opening, plan);
}

static RunOutcome datagrams(ServedConnection* connection, const ServePlan& plan)
{
    serve_udp_session(*connection, plan, nullptr);
    return run_done();
}

static void served_as(ServedConnection* connection, ServedWay way)
{
    connection->label.way = way;
    connection->label.way_known = true;
}

static const ServeWays ALONE = {served_as, refuse, receive, send, both_ways, datagrams};

// The connection's opening: peeked by a server that sends; read by one that
// receives, whose meter counts a plain client from before its first receive.
static Opening opening_of(ServedConnection* connection)
{
    if (connection->limits->reverse)
        return opening_peek(connection->sock);
    connection->start_ms = meter_start();
    meter_watch(connection->sock, false, connection->number);
    Opening opening =
        opening_read(connection->sock, connection->buffer, connection->limits->piece_bytes);
    if (opening.verdict != HELLO_NONE)
        meter_stop();
    return opening;
}

// The next client, served to its end; a failed accept ends the server.
static RunOutcome serve_client(ServedConnection* connection)
{
    report->server_waiting();
    CallFailure failure;
    connection->sock = accept_next(*connection->listeners, *connection->config,
                                   &connection->peer_address, &failure);
    if (connection->sock == NET_INVALID_SOCKET)
        return run_call_failed(failure);
    // A receive that times out ends the connection as any receive error does.
    // Not tested: a socket that refuses the limit is served without one.
    net_set_time_limits(connection->sock, IDLE_LIMIT_MS);
    char peer_text[NET_ADDRESS_TEXT_SIZE];
    net_address_text(connection->peer_address, peer_text);
    connection->peer = peer_text;
    connection->label = peer_label_of(connection->sock);
    report->server_connected(peer_text, connection->label.port, connection->number);
    return serve_opening(connection, opening_of(connection), ALONE);
}

RunOutcome run_server(const RunConfig& config)
{
    ServerLimits limits = server_limits(config);
    if (config.connections > 1)
        return run_server_pool(config, limits);
    report->server_starting(run_record(config));
    Listeners listeners;
    RunOutcome failure;
    if (!open_listeners(config, 0, &listeners, &failure))
        return failure;
    // Received into or sent from, never looked at. Held for the process's
    // life: the server ends only by a signal, or a fatal error, which gives
    // it back first.
    char* buffer = piece_buffer_allocate(config.piece_bytes, &failure);
    if (buffer == nullptr)
        return failure;
    ServedConnection connection = {NET_INVALID_SOCKET, 0,      nullptr,    {},      buffer,
                                   &config,            &limits, &listeners, nullptr, 0,
                                   {-1, false, SERVED_RECEIVE}};
    meter_name_peer(&connection.label);
    for (int number = 1;; ++number) {
        connection.number = number;
        RunOutcome outcome = serve_client(&connection);
        if (outcome.failed) {
            piece_buffer_free(buffer);
            return outcome;
        }
    }
}
