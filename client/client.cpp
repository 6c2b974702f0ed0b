#include "client/client.h"

#include "app/settings.h"
#include "meter/meter.h"
#include "meter/report.h"
#include "platform/net.h"
#include "platform/tick.h"
#include "client/connect.h"
#include "client/client_many.h"
#include "run/closing_formats.h"
#include "move/one_way.h"
#include "run/piece_buffer.h"
#include "client/resolve.h"
#include "run/run_record.h"
#include "move/sending.h"
#include "run/socket_options.h"
#include "flows/pool.h"
#include "run/failure.h"
#include "client/datagram_flow.h"

static HostAddresses resolve_or_exit()
{
    HostAddresses found;
    int code = 0;
    // An IPv6 address of -B asks for the host's IPv6 addresses alone.
    bool ipv6_only = config_ipv6_only(run_config);
    if (!resolve_host(settings.remote_host.c_str(), ipv6_only, &found, &code))
        exit_on_error("lookup", code, "ERROR: Host lookup to '%s' failed %d).\n",
                      settings.remote_host.c_str(), code);
    return found;
}

// Connects to the host's addresses in turn until one takes the connection,
// the first on sock, an IPv4 socket; returns the connected socket, with the
// address in *connected and its text in address_text. When none connects,
// the last one's failure is fatal.
static NetSocket connect_to_host(NetSocket sock, const HostAddresses& found,
                                 NetAddress* connected, char address_text[NET_ADDRESS_TEXT_SIZE])
{
    for (int i = 0;; ++i) {
        const NetAddress& address = found.address[i];
        // A socket whose connect failed cannot be used again.
        if (sock == NET_INVALID_SOCKET || address.is_ipv6) {
            if (sock != NET_INVALID_SOCKET)
                net_closesocket(sock);
            sock = client_socket(address.is_ipv6);
        }
        net_address_text(address, address_text);
        report->client_connecting(address_text, settings.tcp_port, i + 1);
        if (client_connect(sock, address, 1) == 0) {
            *connected = address;
            return sock;
        }
        if (i + 1 == found.count)
            exit_on_socket_error("connect", "\nERROR: Failed to connect() socket %d).\n");
        net_closesocket(sock);
        sock = NET_INVALID_SOCKET;
    }
}

// Sends the budget or for the time, then ends honestly: half-close, and
// the summary timed to the server's close.
static void send_to_server(NetSocket sock, char* buffer, std::uint32_t start_ms)
{
    SendBounds bounds = send_bounds(run_config.amount_bytes, run_config.duration_ms);
    MeterCount count = {start_ms, bounds.duration_ms};
    ClientSent sent = client_send_one_way(
        sock, buffer, send_plan(buffer, settings.piece_bytes, bounds, run_config.zero_copy), &count);
    if (sent.failed)
        exit_on_call_failure(sent.failure);
    // The ending was ours: close as gracefully as the system does.
    net_set_reset_on_close(sock, false);
    meter_stop();
    net_closesocket(sock);
    // Timed, as ever, to the summary after the close, where the server closed.
    if (sent.peer_closed)
        report_summary(sent.total_bytes, CLIENT_CLOSING_FORMAT);
    else
        report_summary_until(sent.total_bytes, CLIENT_CLOSING_FORMAT, sent.end_ms);
}

// Receives until the server closes, or for at most the time, then closes.
static void receive_from_server(NetSocket sock, char* buffer, std::uint32_t start_ms)
{
    client_hint_if_silent(sock, client_hint_ms());
    MeterCount count = {start_ms, client_receive_ms()};
    ReceiveResult received = receive_pieces(sock, buffer, settings.piece_bytes, &count);
    if (received.failed)
        exit_on_call_failure(received.failure);
    std::int64_t total_bytes = received.total_bytes;
    net_set_reset_on_close(sock, false);
    meter_stop();
    net_closesocket(sock);
    report_summary(total_bytes, CLIENT_CLOSING_FORMAT);
    client_exit_if_nothing_received(total_bytes);
}

RunOutcome run_client(const RunConfig&)
{
    // Many streams, or both ways, have threads: the console's writer first,
    // so that no line waits on the output.
    bool threaded = settings.connections > 1 || settings.both_ways;
    if (threaded && !pool_start(true))
        exit_on_error("thread", NO_ERROR_CODE, "ERROR: Failed to start a thread.\n");
    report->client_starting(run_record(run_config));
    hint_if_no_zero_copy(run_config.zero_copy);
    // One stream's buffer now, as ever; many streams make theirs as each starts.
    RunOutcome failure;
    char* buffer = threaded ? nullptr : piece_buffer_allocate(settings.piece_bytes, &failure);
    if (!threaded && buffer == nullptr)
        run_exit(failure, -1);
    // The IPv4 socket is made first, as ever, so that its failure comes
    // before the lookup's.
    NetSocket sock = client_socket(false);
    HostAddresses found = resolve_or_exit();
    NetAddress address;
    char address_text[NET_ADDRESS_TEXT_SIZE];
    sock = connect_to_host(sock, found, &address, address_text);
    if (threaded) {
        run_client_streams(sock, address, address_text);
        return run_done();
    }
    report->client_connected(address_text, settings.tcp_port, 1);
    report->client_all_connected();
    if (settings.udp) {
        piece_buffer_free(buffer);
        run_udp_client(sock, address);
        return run_done();
    }

    std::uint32_t start_ms = meter_start();
    meter_watch(sock, !settings.reverse, 1);
    if (settings.reverse)
        receive_from_server(sock, buffer, start_ms);
    else
        send_to_server(sock, buffer, start_ms);
    piece_buffer_free(buffer);
    return run_done();
}
