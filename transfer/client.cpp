#include "transfer/client.h"

#include "app/settings.h"
#include "meter/meter.h"
#include "meter/report.h"
#include "platform/net.h"
#include "platform/tick.h"
#include "transfer/idle_limit.h"
#include "transfer/piece_buffer.h"
#include "transfer/receiving.h"
#include "transfer/resolve.h"
#include "transfer/sending.h"
#include "transfer/transfer_error.h"

#include <cinttypes>
#include <cstdlib>

static const char* const CLIENT_CLOSING_FORMAT =
    "\nDone. %" PRId64 " Kb transferred in %s seconds.\n";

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

static int connect_to(NetSocket sock, const NetAddress& address, std::uint16_t port)
{
    return address.is_ipv6 ? net_connect_ipv6(sock, address.ipv6, port)
                           : net_connect(sock, address.ipv4, port);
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
    // What send took may still sit in buffers on either side: the transfer
    // ends when the server has read it all and closed. A failed half-close
    // leaves it to the wait.
    net_shutdown_send(sock);
    CallFailure failure;
    TransferEnd close =
        await_close(sock, buffer, settings.piece_bytes, CLOSE_WAIT_MS, true, &failure);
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

void client_hint_if_silent(NetSocket sock, std::uint32_t hint_ms)
{
    int ready = net_wait_readable(sock, hint_ms);
    if (ready == NET_SOCKET_ERROR)
        exit_on_wait_error();
    if (ready == 0)
        report->hint("Nothing received yet: the server sends only when started with -R.\n");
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
    std::uint64_t budget = byte_budget(settings.megabytes);
    report->client_starting(budget);
    char* buffer = piece_buffer_allocate();
    NetSocket sock = net_socket();
    if (sock == NET_INVALID_SOCKET)
        exit_on_socket_error("socket", "ERROR: Failed to create socket %d).\n");

    NetAddress address = resolve_or_exit();
    if (address.is_ipv6) {
        // The IPv4 socket is made first, as ever, so that its failure comes
        // before the lookup's; an IPv6 host needs a socket of its own.
        net_closesocket(sock);
        sock = net_socket_ipv6();
        if (sock == NET_INVALID_SOCKET)
            exit_on_socket_error("socket", "ERROR: Failed to create socket %d).\n");
    }
    char address_text[NET_ADDRESS_TEXT_SIZE];
    net_address_text(address, address_text);
    report->client_connecting(address_text, settings.tcp_port);
    if (connect_to(sock, address, net_htons(static_cast<std::uint16_t>(settings.tcp_port))) ==
        NET_SOCKET_ERROR)
        exit_on_socket_error("connect", "\nERROR: Failed to connect() socket %d).\n");
    report->client_connected(address_text, settings.tcp_port);
    // A send or receive that times out is a failure.
    // Not tested: a socket that refuses the limit goes without one.
    net_set_time_limits(sock, IDLE_LIMIT_MS);
    // Killed before its ending, the client resets the connection, and the
    // server reports a failed transfer instead of a complete one. Not
    // tested: without it a killed client ends with a FIN, as it did before.
    net_set_reset_on_close(sock, true);

    std::uint32_t start_ms = meter_start();
    meter_watch(sock, !settings.reverse);
    if (settings.reverse)
        receive_from_server(sock, buffer, start_ms);
    else
        send_to_server(sock, buffer, start_ms);
    piece_buffer_free(buffer);
}
