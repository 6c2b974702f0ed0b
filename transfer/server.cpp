#include "transfer/server.h"

#include "app/settings.h"
#include "meter/meter.h"
#include "meter/report.h"
#include "platform/net.h"
#include "transfer/address_text.h"
#include "transfer/idle_limit.h"
#include "transfer/piece_buffer.h"
#include "transfer/transfer_error.h"

#include <cinttypes>

static const char* const SERVER_CLOSING_FORMAT =
    "\nClient disconnected. %" PRId64 " Kb transferred in %s seconds.\n";

static NetSocket open_listener()
{
    NetSocket listener = net_socket();
    if (listener == NET_INVALID_SOCKET)
        exit_on_socket_error("socket", "ERROR: Failed to create listening socket %d).\n");
    // Port 0 lets the system choose one.
    std::uint16_t port = net_htons(static_cast<std::uint16_t>(settings.tcp_port));
    if (net_bind(listener, NET_INADDR_ANY, port) == NET_SOCKET_ERROR)
        exit_on_socket_error("bind", "ERROR: Failed to bind() listening socket %d).\n");
    if (net_listen(listener, 0) == NET_SOCKET_ERROR)
        exit_on_socket_error("listen", "ERROR: Failed to listen() socket %d.\n");
    // Not tested: were the name of the socket not to be had, the port asked for stands.
    std::uint16_t bound_port = port;
    net_local_port(listener, &bound_port);
    report->server_listening(net_ntohs(bound_port));
    return listener;
}

// receive_buffer is read into and never looked at.
static void serve_client(NetSocket listener, char* receive_buffer)
{
    report->server_waiting();
    IPv4Address peer = 0;
    NetSocket client = net_accept(listener, &peer);
    if (client == NET_INVALID_SOCKET)
        exit_on_socket_error("accept", "\nERROR - accept() failed %d.\n");
    // Not tested: on failure the address accept() reported stays.
    net_getpeername(client, &peer);
    // A receive that times out ends the connection as any receive error does.
    // Not tested: a socket that refuses the limit is served without one.
    net_set_time_limits(client, IDLE_LIMIT_MS);
    char peer_text[IPV4_TEXT_SIZE];
    ipv4_text(peer, peer_text);
    report->server_connected(peer_text);

    std::int64_t total_bytes = 0;
    meter_start();
    int received;
    while ((received = net_recv(client, receive_buffer, settings.piece_bytes)) > 0) {
        total_bytes += received;
        meter_add(received);
    }
    // A receive error ends only this client's transfer.
    if (received == NET_SOCKET_ERROR) {
        int code = socket_error_code();
        report_error("recv", code, "\nERROR - recv() failed %d.\n", code);
    }
    net_closesocket(client);
    report_summary(total_bytes, SERVER_CLOSING_FORMAT);
}

void run_server()
{
    report->server_starting();
    NetSocket listener = open_listener();
    char* receive_buffer = piece_buffer_allocate();
    for (;;)
        serve_client(listener, receive_buffer);
}
