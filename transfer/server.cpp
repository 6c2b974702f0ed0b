#include "transfer/server.h"

#include "app/settings.h"
#include "meter/meter.h"
#include "meter/report.h"
#include "platform/net.h"
#include "transfer/idle_limit.h"
#include "transfer/piece_buffer.h"
#include "transfer/transfer_error.h"

#include <cinttypes>

static const char* const SERVER_CLOSING_FORMAT =
    "\nClient disconnected. %" PRId64 " Kb transferred in %s seconds.\n";

// Read into and never looked at. Held here for the process's life: the server
// ends only by a signal, and memcheck then finds it reachable, not lost.
static char* receive_buffer;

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

static void serve_client(const Listeners& listeners)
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
    Listeners listeners = open_listeners();
    receive_buffer = piece_buffer_allocate();
    for (;;)
        serve_client(listeners);
}
