#include "transfer/server.h"

#include "app/settings.h"
#include "meter/meter.h"
#include "meter/report.h"
#include "platform/net.h"
#include "platform/tick.h"
#include "transfer/idle_limit.h"
#include "transfer/piece_buffer.h"
#include "transfer/receiving.h"
#include "transfer/sending.h"
#include "transfer/transfer_error.h"

#include <cinttypes>

static const char* const SERVER_CLOSING_FORMAT =
    "\nClient disconnected. %" PRId64 " Kb transferred in %s seconds.\n";

// Received into or sent from, never looked at. Held here for the process's
// life: the server ends only by a signal, and memcheck then finds it
// reachable, not lost.
static char* piece_buffer;

// The sockets the server listens on; NET_INVALID_SOCKET for a family it
// does not listen on.
struct Listeners {
    NetSocket ipv4;
    NetSocket ipv6;
};

// A listener that could not be opened: fatal when it is required, else
// closed (when it was made at all) without a word.
static NetSocket give_up_listener(NetSocket listener, bool required, const char* call,
                                  const char* format)
{
    if (required)
        exit_on_socket_error(call, format);
    if (listener != NET_INVALID_SOCKET)
        net_closesocket(listener);
    return NET_INVALID_SOCKET;
}

// A listening socket of either family on every local address; port in
// network byte order, 0 lets the system choose one. Without required, a
// failure gives NET_INVALID_SOCKET: the server then serves IPv4 alone.
static NetSocket open_listener(bool ipv6, std::uint16_t port, bool required)
{
    NetSocket listener = ipv6 ? net_socket_ipv6() : net_socket();
    if (listener == NET_INVALID_SOCKET)
        return give_up_listener(listener, required, "socket",
                                "ERROR: Failed to create listening socket %d).\n");
    int bound =
        ipv6 ? net_bind_ipv6_only(listener, port) : net_bind(listener, NET_INADDR_ANY, port);
    if (bound == NET_SOCKET_ERROR)
        return give_up_listener(listener, required, "bind",
                                "ERROR: Failed to bind() listening socket %d).\n");
    if (net_listen(listener, 0) == NET_SOCKET_ERROR)
        return give_up_listener(listener, required, "listen",
                                "ERROR: Failed to listen() socket %d.\n");
    return listener;
}

// IPv4 as ever, and IPv6 beside it on the same port, or with -6 IPv6 alone.
static Listeners open_listeners()
{
    Listeners listeners = {NET_INVALID_SOCKET, NET_INVALID_SOCKET};
    std::uint16_t port = net_htons(static_cast<std::uint16_t>(settings.tcp_port));
    // net_local_port gives the port the system chose for -p0. Not tested:
    // were the socket's name not to be had, the port asked for stands.
    if (settings.ipv6_only) {
        listeners.ipv6 = open_listener(true, port, true);
        net_local_port(listeners.ipv6, &port);
    } else {
        listeners.ipv4 = open_listener(false, port, true);
        net_local_port(listeners.ipv4, &port);
        listeners.ipv6 = open_listener(true, port, false);
    }
    report->server_listening(net_ntohs(port), settings.tcp_port == 0);
    return listeners;
}

// Accepts the next client on either listener, taking turns when both have
// one waiting. Fills *peer.
static NetSocket accept_next(const Listeners& listeners, NetAddress* peer)
{
    static bool ipv6_served_last = false;
    bool use_ipv6 = listeners.ipv4 == NET_INVALID_SOCKET;
    if (listeners.ipv4 != NET_INVALID_SOCKET && listeners.ipv6 != NET_INVALID_SOCKET) {
        int ready = net_wait_either_readable(listeners.ipv4, listeners.ipv6);
        if (ready == NET_SOCKET_ERROR)
            exit_on_wait_error();
        use_ipv6 = ready == 2 || (ready == 3 && !ipv6_served_last);
    }
    ipv6_served_last = use_ipv6;
    peer->is_ipv6 = use_ipv6;
    if (use_ipv6)
        return net_accept_ipv6(listeners.ipv6, &peer->ipv6);
    peer->ipv4 = 0;
    NetSocket client = net_accept(listeners.ipv4, &peer->ipv4);
    // Not tested: on failure the address accept() reported stays.
    if (client != NET_INVALID_SOCKET)
        net_getpeername(client, &peer->ipv4);
    return client;
}

// Reads, counts and discards what the client sends until it closes.
static void receive_from_client(NetSocket client)
{
    std::uint32_t start_ms = meter_start();
    meter_watch(client, false);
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
static void send_to_client(NetSocket client)
{
    // So that a send that would wait can look for data from the client.
    // Not tested: a socket that stays blocking meets such a client at the
    // idle limit instead.
    net_set_nonblocking(client);
    std::uint32_t start_ms = meter_start();
    meter_watch(client, true);
    SendPlan plan = {piece_buffer, settings.piece_bytes, byte_budget(settings.megabytes),
                     static_cast<std::uint32_t>(settings.seconds) * 1000u};
    SendResult sent = send_pieces(client, plan, start_ms);
    std::uint32_t last_send_ms = tick_ms();
    TransferEnd end = sent.end;
    CallFailure failure = sent.failure;
    if (end == TRANSFER_COMPLETE) {
        net_shutdown_send(client);
        end = await_close(client, piece_buffer, settings.piece_bytes, CLOSE_WAIT_MS, false,
                          &failure);
    }
    // Each ends only this client's transfer.
    if (end == TRANSFER_FAILED)
        report_call_failure(failure);
    else if (end == TRANSFER_PEER_SENDING)
        report_error("direction", NO_ERROR_CODE,
                     "\nERROR: The client is sending; start it with -R.\n");
    meter_stop();
    net_closesocket(client);
    if (end == TRANSFER_NOT_CLOSED)
        report_summary_until(sent.total_bytes, SERVER_CLOSING_FORMAT, last_send_ms);
    else
        report_summary(sent.total_bytes, SERVER_CLOSING_FORMAT);
}

static void serve_client(const Listeners& listeners, void (*transfer)(NetSocket client))
{
    report->server_waiting();
    NetAddress peer;
    NetSocket client = accept_next(listeners, &peer);
    if (client == NET_INVALID_SOCKET)
        exit_on_socket_error("accept", "\nERROR - accept() failed %d.\n");
    // A receive that times out ends the connection as any receive error does.
    // Not tested: a socket that refuses the limit is served without one.
    net_set_time_limits(client, IDLE_LIMIT_MS);
    char peer_text[NET_ADDRESS_TEXT_SIZE];
    net_address_text(peer, peer_text);
    report->server_connected(peer_text);
    transfer(client);
}

void run_server()
{
    report->server_starting();
    Listeners listeners = open_listeners();
    piece_buffer = piece_buffer_allocate();
    void (*transfer)(NetSocket client) = settings.reverse ? send_to_client : receive_from_client;
    for (;;)
        serve_client(listeners, transfer);
}
