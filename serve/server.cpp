#include "serve/server.h"

#include "app/settings.h"
#include "meter/meter.h"
#include "meter/report.h"
#include "platform/net.h"
#include "platform/tick.h"
#include "run/closing_formats.h"
#include "move/idle_limit.h"
#include "serve/listeners.h"
#include "move/one_way.h"
#include "serve/opening.h"
#include "run/piece_buffer.h"
#include "move/receiving.h"
#include "run/run_record.h"
#include "move/sending.h"
#include "serve/server_many.h"
#include "serve/serving.h"
#include "run/failure.h"
#include "serve/datagram_session.h"

// Received into or sent from, never looked at. Held here for the process's
// life: the server ends only by a signal, and memcheck then finds it
// reachable, not lost.
static char* piece_buffer;

// Sends as bounds say, in pieces of piece_bytes, then the summary, timed to
// the client's close.
static void send_to_client(NetSocket client, int connection, char* buffer, int piece_bytes,
                           const SendBounds& bounds)
{
    MeterCount count = {meter_start(), bounds.duration_ms};
    meter_watch(client, true, connection);
    Served served = server_send_one_way(
        client, buffer, send_plan(buffer, piece_bytes, bounds, run_config.zero_copy), &count);
    meter_stop();
    net_closesocket(client);
    report_served_end(served);
    report_summary_until(served.total_bytes, SERVER_CLOSING_FORMAT, served.end_ms);
}

// A client's request to be sent to, in the pieces it asks for.
static void serve_request(NetSocket client, int connection, const char* peer, const Hello& hello)
{
    int piece_bytes = static_cast<int>(hello.piece_bytes);
    char* buffer = request_buffer(hello, piece_buffer);
    if (buffer == nullptr) {
        net_closesocket(client);
        report_no_buffer(piece_bytes, peer);
        return;
    }
    send_to_client(client, connection, buffer, piece_bytes, request_bounds(hello));
    request_buffer_free(buffer, piece_buffer);
}

// A connection that opened with a hello: what it asks, or a bad request.
static void serve_opening(NetSocket client, int connection, const char* peer,
                          const NetAddress& peer_address, const Opening& opening)
{
    if (opening.verdict == HELLO_BAD) {
        net_closesocket(client);
        report_bad_request(peer);
    } else if (opening.hello.mode == HELLO_UDP) {
        serve_udp_session(client, peer_address, peer, opening.hello, connection, false, nullptr);
    } else if (opening.hello.mode == HELLO_BOTH_WAYS) {
        serve_both_ways_alone(client, connection, peer, opening);
    } else {
        serve_request(client, connection, peer, opening.hello);
    }
}

// A plain server: reads, counts and discards what the client sends until it
// closes, unless its first bytes are a hello.
static void receive_from_client(NetSocket client, int connection, const char* peer,
                                const NetAddress& peer_address)
{
    MeterCount count = {meter_start(), 0};
    meter_watch(client, false, connection);
    Opening opening = open_receiving(client, piece_buffer, settings.piece_bytes);
    if (opening.verdict != HELLO_NONE) {
        meter_stop();
        serve_opening(client, connection, peer, peer_address, opening);
        return;
    }
    ReceiveResult received =
        server_receive_one_way(client, piece_buffer, settings.piece_bytes, opening, &count);
    // A receive error ends only this client's transfer.
    if (received.failed)
        report_call_failure(received.failure);
    meter_stop();
    net_closesocket(client);
    report_summary(received.total_bytes, SERVER_CLOSING_FORMAT);
}

// A server that sends (-R): what a hello asks, else its own -m or -t.
static void send_unless_asked(NetSocket client, int connection, const char* peer,
                              const NetAddress& peer_address)
{
    Opening opening = open_sending(client);
    if (opening.verdict != HELLO_NONE)
        serve_opening(client, connection, peer, peer_address, opening);
    else
        send_to_client(client, connection, piece_buffer, settings.piece_bytes,
                       send_bounds(run_config.amount_bytes, run_config.duration_ms));
}

typedef void (*Transfer)(NetSocket client, int connection, const char* peer,
                         const NetAddress& peer_address);

static void serve_client(const Listeners& listeners, int connection, Transfer transfer)
{
    report->server_waiting();
    NetAddress peer;
    CallFailure failure;
    NetSocket client = accept_next(listeners, &peer, &failure);
    if (client == NET_INVALID_SOCKET)
        exit_on_call_failure(failure);
    // A receive that times out ends the connection as any receive error does.
    // Not tested: a socket that refuses the limit is served without one.
    net_set_time_limits(client, IDLE_LIMIT_MS);
    char peer_text[NET_ADDRESS_TEXT_SIZE];
    net_address_text(peer, peer_text);
    report->server_connected(peer_text, connection);
    transfer(client, connection, peer_text, peer);
}

RunOutcome run_server(const RunConfig&)
{
    if (settings.connections > 1)
        run_server_pool();
    report->server_starting(run_record(run_config));
    Listeners listeners = open_listeners(0);
    RunOutcome failure;
    piece_buffer = piece_buffer_allocate(settings.piece_bytes, &failure);
    if (piece_buffer == nullptr)
        run_exit(failure, -1);
    Transfer transfer = settings.reverse ? send_unless_asked : receive_from_client;
    for (int connection = 1;; ++connection)
        serve_client(listeners, connection, transfer);
}
