#include "serve/listeners.h"

#include "app/settings.h"
#include "meter/report.h"
#include "run/run_record.h"
#include "move/sending.h"
#include "run/socket_options.h"

#include <cstring>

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

// A listening socket of either family on every local address, with the
// backlog given; port in
// network byte order, 0 lets the system choose one. Without required, a
// failure gives NET_INVALID_SOCKET: the server then serves IPv4 alone.
static NetSocket open_listener(bool ipv6, std::uint16_t port, int backlog, bool required)
{
    NetSocket listener = ipv6 ? net_socket_ipv6() : net_socket();
    if (listener == NET_INVALID_SOCKET)
        return give_up_listener(listener, required, "socket",
                                "ERROR: Failed to create listening socket %d).\n");
    RunOutcome refused;
    if (!socket_options_apply(listener, ipv6, run_config, &refused))
        run_exit(refused, -1);
    static const IPv6Address any_ipv6 = {{0}, 0};
    const NetAddress& local = run_config.bind_address;
    bool bound_to_one = config_binds(run_config);
    int bound = ipv6 ? net_bind_ipv6_only(listener, bound_to_one ? local.ipv6 : any_ipv6, port)
                     : net_bind(listener, bound_to_one ? local.ipv4 : NET_INADDR_ANY, port);
    if (bound == NET_SOCKET_ERROR)
        return give_up_listener(listener, required, "bind",
                                "ERROR: Failed to bind() listening socket %d).\n");
    if (net_listen(listener, backlog) == NET_SOCKET_ERROR)
        return give_up_listener(listener, required, "listen",
                                "ERROR: Failed to listen() socket %d.\n");
    return listener;
}

static Listeners opened = {NET_INVALID_SOCKET, NET_INVALID_SOCKET, NET_INVALID_SOCKET,
                           NET_INVALID_SOCKET};

const Listeners& server_listeners()
{
    return opened;
}

// The datagram socket beside a TCP listener of that family on port (network
// order), non-blocking: its failure to bind is as fatal as the TCP one's. A
// system that has no socket to spare for it serves TCP alone, as ever.
static NetSocket open_udp_listener(bool ipv6, std::uint16_t port)
{
    NetSocket listener = net_udp_socket(ipv6);
    if (listener == NET_INVALID_SOCKET)
        return listener;
    socket_options_apply_datagrams(listener, ipv6, run_config);
    NetAddress any;
    std::memset(&any, 0, sizeof any);
    any.is_ipv6 = ipv6;
    const NetAddress& address = config_binds(run_config) ? run_config.bind_address : any;
    if (net_udp_bind(listener, address, port) == NET_SOCKET_ERROR)
        exit_on_socket_error("bind", "ERROR: Failed to bind() listening socket %d).\n");
    net_set_nonblocking(listener);
    return listener;
}

Listeners open_listeners(int backlog)
{
    Listeners listeners = {NET_INVALID_SOCKET, NET_INVALID_SOCKET, NET_INVALID_SOCKET,
                           NET_INVALID_SOCKET};
    std::uint16_t port = net_htons(static_cast<std::uint16_t>(settings.tcp_port));
    // net_local_port gives the port the system chose for -p0. Not tested:
    // were the socket's name not to be had, the port asked for stands.
    if (config_binds(run_config)) {
        // One listener, on the address of -B alone.
        NetSocket& listener = run_config.bind_address.is_ipv6 ? listeners.ipv6 : listeners.ipv4;
        listener = open_listener(run_config.bind_address.is_ipv6, port, backlog, true);
        net_local_port(listener, &port);
    } else if (settings.ipv6_only) {
        listeners.ipv6 = open_listener(true, port, backlog, true);
        net_local_port(listeners.ipv6, &port);
    } else {
        listeners.ipv4 = open_listener(false, port, backlog, true);
        net_local_port(listeners.ipv4, &port);
        listeners.ipv6 = open_listener(true, port, backlog, false);
    }
    if (listeners.ipv4 != NET_INVALID_SOCKET)
        listeners.udp_ipv4 = open_udp_listener(false, port);
    if (listeners.ipv6 != NET_INVALID_SOCKET)
        listeners.udp_ipv6 = open_udp_listener(true, port);
    opened = listeners;
    report->server_listening(run_record(run_config), net_ntohs(port), settings.tcp_port == 0);
    hint_if_no_zero_copy(run_config.zero_copy);
    return listeners;
}

NetSocket accept_next(const Listeners& listeners, NetAddress* peer, CallFailure* failure)
{
    static bool ipv6_served_last = false;
    bool use_ipv6 = listeners.ipv4 == NET_INVALID_SOCKET;
    if (listeners.ipv4 != NET_INVALID_SOCKET && listeners.ipv6 != NET_INVALID_SOCKET) {
        int ready = net_wait_either_readable(listeners.ipv4, listeners.ipv6);
        if (ready == NET_SOCKET_ERROR) {
            *failure = call_failed(NET_WAIT_CALL);
            return NET_INVALID_SOCKET;
        }
        use_ipv6 = ready == 2 || (ready == 3 && !ipv6_served_last);
    }
    ipv6_served_last = use_ipv6;
    peer->is_ipv6 = use_ipv6;
    NetSocket client;
    if (use_ipv6) {
        client = net_accept_ipv6(listeners.ipv6, &peer->ipv6);
    } else {
        peer->ipv4 = 0;
        client = net_accept(listeners.ipv4, &peer->ipv4);
        // Not tested: on failure the address accept() reported stays.
        if (client != NET_INVALID_SOCKET)
            net_getpeername(client, &peer->ipv4);
    }
    if (client == NET_INVALID_SOCKET)
        *failure = call_failed("accept");
    else
        socket_options_apply_accepted(client, use_ipv6, run_config);
    return client;
}

