#include "run/socket_options.h"

#include "meter/report.h"

#include <cstring>

bool socket_address_parse(const char* text, NetAddress* address)
{
    std::memset(address, 0, sizeof *address);
    address->ipv4 = net_inet_addr(text);
    // inet_addr's failure value is also the limited broadcast address.
    if (address->ipv4 != NET_INADDR_NONE || std::strcmp(text, "255.255.255.255") == 0)
        return true;
    address->is_ipv6 = true;
    return net_ipv6_available() && net_lookup_ipv6(text, &address->ipv6, 1) == 1;
}

// Sets every option asked for; false, with the line that says which the
// system refused, when it refused one.
static bool apply(NetSocket sock, bool ipv6, const RunConfig& config, RunOutcome* failure)
{
    // Not tested: a system that refuses a buffer size keeps its own, which
    // the start record reads back.
    if (config.window_bytes > 0)
        net_set_buffers(sock, config.window_bytes);
    if (!config.congestion.empty() &&
        net_set_congestion(sock, config.congestion.c_str()) == NET_SOCKET_ERROR) {
        *failure = run_failed("congestion", NO_ERROR_CODE,
                              "\nERROR: Congestion control %s is not available.\n",
                              config.congestion.c_str());
        return false;
    }
    if (config.dscp != NO_DSCP && net_set_dscp(sock, ipv6, config.dscp) == NET_SOCKET_ERROR) {
        *failure = run_failed("dscp", NO_ERROR_CODE,
                              "\nERROR: DSCP is not available on this system.\n");
        return false;
    }
    // Under -u the rate is the datagrams' own pace, not the control connection's.
    if (config.bits_per_second > 0 && !config.udp &&
        net_set_pacing(sock, config.bits_per_second / 8) == NET_SOCKET_ERROR) {
        *failure = run_failed("pacing", NO_ERROR_CODE,
                              "\nERROR: Pacing is not available on this system.\n");
        return false;
    }
    return true;
}

bool socket_options_apply(NetSocket sock, bool ipv6, const RunConfig& config,
                          RunOutcome* failure)
{
    return apply(sock, ipv6, config, failure);
}

void socket_options_apply_accepted(NetSocket sock, bool ipv6, const RunConfig& config)
{
    RunOutcome refused;
    apply(sock, ipv6, config, &refused);
}

void socket_options_apply_datagrams(NetSocket sock, bool ipv6, const RunConfig& config)
{
    net_set_buffers(sock, config.window_bytes > 0 ? config.window_bytes
                                                  : DATAGRAM_SOCKET_BUFFER_BYTES);
    if (config.dscp != NO_DSCP)
        net_set_dscp(sock, ipv6, config.dscp);
}

int socket_bind_local(NetSocket sock, const RunConfig& config, std::uint16_t port)
{
    if (!config_binds(config))
        return 0;
    const NetAddress& local = config.bind_address;
    // On a socket of the other family it fails in the system's own words.
    return local.is_ipv6 ? net_bind_ipv6_only(sock, local.ipv6, port)
                         : net_bind(sock, local.ipv4, port);
}

SocketReadBack socket_options_read_back(bool ipv6, const RunConfig& config)
{
    SocketReadBack read = {-1, -1, "", -1, 0};
    NetSocket sock = ipv6 ? net_socket_ipv6() : net_socket();
    if (sock == NET_INVALID_SOCKET)
        return read;
    RunOutcome refused;
    if (apply(sock, ipv6, config, &refused)) {
        net_buffers(sock, &read.send_buffer_bytes, &read.receive_buffer_bytes);
        if (!net_congestion(sock, read.congestion, sizeof read.congestion))
            read.congestion[0] = '\0';
        read.dscp = net_dscp(sock, ipv6);
        read.pacing_bytes = net_pacing(sock);
    }
    net_closesocket(sock);
    return read;
}

bool zero_copy_in_force(bool asked)
{
    if (!asked)
        return false;
    NetSplicer* probe = net_splicer_create(1);
    if (probe == nullptr)
        return false;
    net_splicer_free(probe);
    return true;
}

void hint_if_no_zero_copy(bool asked)
{
    if (asked && !zero_copy_in_force(asked))
        report->hint("Zero copy is not available here; sending with copies.\n");
}
