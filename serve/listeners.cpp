// Opening the server's port, TCP and UDP, and taking the next client.
#include "serve/listeners.h"

#include "meter/report.h"
#include "run/run_record.h"
#include "run/socket_options.h"
#include "serve/probe_echo.h"

#include <cstring>

// A listener that could not be opened: the failure's line (its code read
// first) when it is required, else nothing; closed when it was made at all.
static NetSocket give_up_listener(NetSocket listener, bool required, const char* call,
                                  const char* format, RunOutcome* failure)
{
    if (required)
        *failure = run_socket_failed(call, format);
    if (listener != NET_INVALID_SOCKET)
        net_closesocket(listener);
    return NET_INVALID_SOCKET;
}

// A listening socket of either family on every local address, with the
// backlog given; port in network byte order, 0 lets the system choose one.
// NET_INVALID_SOCKET on failure, which is fatal (its line in *failure)
// when required or when the options are refused; else the server serves
// IPv4 alone.
static NetSocket open_listener(const RunConfig& config, bool ipv6, std::uint16_t port,
                               int backlog, bool required, RunOutcome* failure)
{
    NetSocket listener = ipv6 ? net_socket_ipv6() : net_socket();
    if (listener == NET_INVALID_SOCKET)
        return give_up_listener(listener, required, "socket",
                                "ERROR: Failed to create listening socket %d).\n", failure);
    if (!socket_options_apply(listener, ipv6, config, failure)) {
        net_closesocket(listener);
        return NET_INVALID_SOCKET;
    }
    static const IPv6Address any_ipv6 = {{0}, 0};
    int bound = config_binds(config) ? socket_bind_local(listener, config, port)
                : ipv6               ? net_bind_ipv6_only(listener, any_ipv6, port)
                                     : net_bind(listener, NET_INADDR_ANY, port);
    if (bound == NET_SOCKET_ERROR)
        return give_up_listener(listener, required, "bind",
                                "ERROR: Failed to bind() listening socket %d).\n", failure);
    if (net_listen(listener, backlog) == NET_SOCKET_ERROR)
        return give_up_listener(listener, required, "listen",
                                "ERROR: Failed to listen() socket %d.\n", failure);
    return listener;
}

NetSocket server_datagram_socket(const RunConfig& config, bool ipv6, std::uint16_t port,
                                 CallFailure* failure)
{
    NetSocket sock = net_udp_socket(ipv6);
    if (sock == NET_INVALID_SOCKET) {
        *failure = call_failed("socket");
        return sock;
    }
    socket_options_apply_datagrams(sock, ipv6, config);
    NetAddress any;
    std::memset(&any, 0, sizeof any);
    any.is_ipv6 = ipv6;
    bool bound_to_one = config_binds(config) && config.bind_address.is_ipv6 == ipv6;
    if (net_udp_bind(sock, bound_to_one ? config.bind_address : any, port) == NET_SOCKET_ERROR) {
        // Read before the close, which may change it.
        *failure = call_failed("bind");
        net_closesocket(sock);
        return NET_INVALID_SOCKET;
    }
    net_set_nonblocking(sock);
    return sock;
}

// The datagram socket beside a TCP listener of that family on port (network
// order): its failure to bind is as fatal as the TCP one's (its line in
// *failure). A system that has no socket to spare for it serves TCP alone,
// as ever.
static NetSocket open_datagram_socket(const RunConfig& config, bool ipv6, std::uint16_t port,
                                      RunOutcome* failure)
{
    CallFailure failed = {"", 0};
    NetSocket sock = server_datagram_socket(config, ipv6, port, &failed);
    if (sock == NET_INVALID_SOCKET && std::strcmp(failed.call, "bind") == 0)
        *failure = run_failed("bind", failed.code, "ERROR: Failed to bind() listening socket %d).\n",
                              failed.code);
    return sock;
}

bool open_listeners(const RunConfig& config, int backlog, Listeners* listeners,
                    RunOutcome* failure)
{
    *listeners = {NET_INVALID_SOCKET, NET_INVALID_SOCKET, NET_INVALID_SOCKET,
                  NET_INVALID_SOCKET};
    *failure = run_done();
    std::uint16_t port = net_htons(static_cast<std::uint16_t>(config.port));
    // net_local_port gives the port the system chose for -p0. Not tested:
    // were the socket's name not to be had, the port asked for stands.
    if (config_binds(config)) {
        // One listener, on the address of -B alone: under -6 of IPv6, where
        // an IPv4 address fails to bind, as it does at a client.
        bool ipv6 = config_ipv6_only(config);
        NetSocket& listener = ipv6 ? listeners->ipv6 : listeners->ipv4;
        listener = open_listener(config, ipv6, port, backlog, true, failure);
        if (failure->failed)
            return false;
        net_local_port(listener, &port);
    } else if (config.ipv6_only) {
        listeners->ipv6 = open_listener(config, true, port, backlog, true, failure);
        if (failure->failed)
            return false;
        net_local_port(listeners->ipv6, &port);
    } else {
        listeners->ipv4 = open_listener(config, false, port, backlog, true, failure);
        if (failure->failed)
            return false;
        net_local_port(listeners->ipv4, &port);
        listeners->ipv6 = open_listener(config, true, port, backlog, false, failure);
    }
    if (!failure->failed && listeners->ipv4 != NET_INVALID_SOCKET)
        listeners->datagram_ipv4 = open_datagram_socket(config, false, port, failure);
    if (!failure->failed && listeners->ipv6 != NET_INVALID_SOCKET)
        listeners->datagram_ipv6 = open_datagram_socket(config, true, port, failure);
    if (failure->failed)
        return false;
    if (!probe_echo_start(*listeners)) {
        *failure = run_failed("thread", NO_ERROR_CODE, "ERROR: Failed to start a thread.\n");
        return false;
    }
    report->server_listening(run_record(config), net_ntohs(port), config.port == 0);
    hint_if_no_zero_copy(config.zero_copy);
    return true;
}

NetSocket accept_next(const Listeners& listeners, const RunConfig& config, NetAddress* peer,
                      CallFailure* failure)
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
        socket_options_apply_accepted(client, use_ipv6, config);
    return client;
}
