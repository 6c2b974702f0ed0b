#include "transfer/server.h"

#include "app/settings.h"
#include "meter/meter.h"
#include "meter/report.h"
#include "platform/net.h"
#include "platform/tick.h"
#include "transfer/closing_formats.h"
#include "transfer/idle_limit.h"
#include "transfer/listeners.h"
#include "transfer/piece_buffer.h"
#include "transfer/receiving.h"
#include "transfer/run_record.h"
#include "transfer/sending.h"
#include "transfer/server_pool.h"
#include "transfer/transfer_error.h"

// Received into or sent from, never looked at. Held here for the process's
// life: the server ends only by a signal, and memcheck then finds it
// reachable, not lost.
static char* piece_buffer;

// Reads, counts and discards what the client sends until it closes.
static void receive_from_client(NetSocket client, int connection)
{
    std::uint32_t start_ms = meter_start();
    meter_watch(client, false, connection);
    ReceiveResult received = receive_pieces(client, piece_buffer, settings.piece_bytes, start_ms, 0);
    // A receive error ends only this client's transfer.
    if (received.failed)
        report_call_failure(received.failure);
    meter_stop();
    net_closesocket(client);
    report_summary(received.total_bytes, SERVER_CLOSING_FORMAT);
}

// Sends the amount or for the time, then ends as a sending client does:
// half-close, and the summary timed to the client's close. A client that
// sends instead was not started with -R; its data is never read.
static void send_to_client(NetSocket client, int connection)
{
    // So that a send that would wait can look for data from the client.
    // Not tested: a socket that stays blocking meets such a client at the
    // idle limit instead.
    net_set_nonblocking(client);
    // Killed before its ending, the server resets the connection, and the
    // client reports a failed transfer instead of a short one.
    net_set_reset_on_close(client, true);
    std::uint32_t start_ms = meter_start();
    meter_watch(client, true, connection);
    SendPlan plan = {piece_buffer, settings.piece_bytes, byte_budget(settings.megabytes),
                     static_cast<std::uint32_t>(settings.seconds) * 1000u, true};
    SendResult sent = send_pieces(client, plan, start_ms);
    std::uint32_t last_send_ms = tick_ms();
    TransferEnd end = sent.end;
    CallFailure failure = sent.failure;
    if (end == TRANSFER_COMPLETE)
        end = end_sending(client, piece_buffer, settings.piece_bytes, false, &failure);
    // Each ends only this client's transfer.
    if (end == TRANSFER_FAILED)
        report_call_failure(failure);
    else if (end == TRANSFER_PEER_SENDING)
        report_error("direction", NO_ERROR_CODE,
                     "\nERROR: The client is sending; start it with -R.\n");
    // The ending was ours: close as gracefully as the system does.
    if (end == TRANSFER_COMPLETE || end == TRANSFER_NOT_CLOSED)
        net_set_reset_on_close(client, false);
    meter_stop();
    net_closesocket(client);
    if (end == TRANSFER_NOT_CLOSED)
        report_summary_until(sent.total_bytes, SERVER_CLOSING_FORMAT, last_send_ms);
    else
        report_summary(sent.total_bytes, SERVER_CLOSING_FORMAT);
}

static void serve_client(const Listeners& listeners, int connection,
                         void (*transfer)(NetSocket client, int connection))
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
    transfer(client, connection);
}

void run_server()
{
    if (settings.connections > 1)
        run_server_pool();
    report->server_starting(run_record(true));
    Listeners listeners = open_listeners(0);
    piece_buffer = piece_buffer_allocate();
    void (*transfer)(NetSocket client, int connection) =
        settings.reverse ? send_to_client : receive_from_client;
    for (int connection = 1;; ++connection)
        serve_client(listeners, connection, transfer);
}
