#include "transfer/client.h"

#include "app/settings.h"
#include "meter/meter.h"
#include "meter/report.h"
#include "platform/net.h"
#include "platform/tick.h"
#include "transfer/client_connect.h"
#include "transfer/client_streams.h"
#include "transfer/closing_formats.h"
#include "transfer/piece_buffer.h"
#include "transfer/receiving.h"
#include "transfer/resolve.h"
#include "transfer/sending.h"
#include "transfer/transfer_error.h"

#include <cstdlib>

static NetAddress resolve_or_exit()
{
    NetAddress address;
    int code = 0;
    if (!resolve_host(settings.remote_host.c_str(), settings.ipv6_only, &address, &code)) {
        report_error("lookup", code, "ERROR: Host lookup to '%s' failed %d).\n",
                     settings.remote_host.c_str(), code);
        std::exit(-1);
    }
    return address;
}

// Sends the budget or for the time, then ends honestly: half-close, and
// the summary timed to the server's close.
static void send_to_server(NetSocket sock, char* buffer, std::uint32_t start_ms)
{
    SendPlan plan = {buffer, settings.piece_bytes, byte_budget(settings.megabytes),
                     static_cast<std::uint32_t>(settings.seconds) * 1000u};
    // The socket blocks: a send waits in the system, under its time limit,
    // and the only end besides success is a failure.
    SendResult sent = send_pieces(sock, plan, start_ms);
    if (sent.end == TRANSFER_FAILED)
        exit_on_call_failure(sent.failure);
    std::uint32_t last_send_ms = tick_ms();
    CallFailure failure;
    TransferEnd close = end_sending(sock, buffer, settings.piece_bytes, true, &failure);
    if (close == TRANSFER_FAILED)
        exit_on_call_failure(failure);
    // The ending was ours: close as gracefully as the system does.
    net_set_reset_on_close(sock, false);
    meter_stop();
    net_closesocket(sock);
    if (close == TRANSFER_COMPLETE)
        report_summary(sent.total_bytes, CLIENT_CLOSING_FORMAT);
    else
        report_summary_until(sent.total_bytes, CLIENT_CLOSING_FORMAT, last_send_ms);
}

const char* const NOTHING_RECEIVED_HINT =
    "Nothing received yet: the server sends only when started with -R.\n";

bool client_nothing_within(NetSocket sock, std::uint32_t hint_ms)
{
    int ready = net_wait_readable(sock, hint_ms);
    if (ready == NET_SOCKET_ERROR)
        exit_on_wait_error();
    return ready == 0;
}

void client_hint_if_silent(NetSocket sock, std::uint32_t hint_ms)
{
    if (client_nothing_within(sock, hint_ms))
        report->hint(NOTHING_RECEIVED_HINT);
}

// Receives until the server closes, or for at most the time, then closes.
static void receive_from_server(NetSocket sock, char* buffer, std::uint32_t start_ms)
{
    client_hint_if_silent(sock, FIRST_BYTE_HINT_MS);
    ReceiveResult received = receive_pieces(sock, buffer, settings.piece_bytes, start_ms,
                                            static_cast<std::uint32_t>(settings.seconds) * 1000u);
    if (received.failed)
        exit_on_call_failure(received.failure);
    net_set_reset_on_close(sock, false);
    meter_stop();
    net_closesocket(sock);
    report_summary(received.total_bytes, CLIENT_CLOSING_FORMAT);
}

void run_client()
{
    report->client_starting(byte_budget(settings.megabytes));
    // One stream's buffer now, as ever; many streams make theirs as each starts.
    char* buffer = settings.connections == 1 ? piece_buffer_allocate() : nullptr;
    // The IPv4 socket is made first, as ever, so that its failure comes
    // before the lookup's; an IPv6 host needs a socket of its own.
    NetSocket sock = client_socket(false);
    NetAddress address = resolve_or_exit();
    if (address.is_ipv6) {
        net_closesocket(sock);
        sock = client_socket(true);
    }
    char address_text[NET_ADDRESS_TEXT_SIZE];
    net_address_text(address, address_text);
    report->client_connecting(address_text, settings.tcp_port);
    if (settings.connections > 1) {
        run_client_streams(sock, address, address_text);
        return;
    }
    if (client_connect(sock, address) == NET_SOCKET_ERROR)
        exit_on_socket_error("connect", "\nERROR: Failed to connect() socket %d).\n");
    report->client_connected(address_text, settings.tcp_port, 1);
    report->client_all_connected();

    std::uint32_t start_ms = meter_start();
    meter_watch(sock, !settings.reverse, 1);
    if (settings.reverse)
        receive_from_server(sock, buffer, start_ms);
    else
        send_to_server(sock, buffer, start_ms);
    piece_buffer_free(buffer);
}
