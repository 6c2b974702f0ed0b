#include "run/socket_options.h"

#include "app/settings.h"
#include "meter/report.h"
#include "run/failure.h"

#include <cstring>

static NetAddress local;
static bool local_given = false;

bool local_address_read()
{
    const char* text = settings.bind_address.c_str();
    if (text[0] == '\0')
        return true;
    local_given = true;
    local.is_ipv6 = false;
    local.ipv4 = net_inet_addr(text);
    // inet_addr's failure value is also the limited broadcast address.
    if (local.ipv4 != NET_INADDR_NONE || std::strcmp(text, "255.255.255.255") == 0)
        return true;
    local.is_ipv6 = true;
    return net_ipv6_available() && net_lookup_ipv6(text, &local.ipv6, 1) == 1;
}

bool local_address_given()
{
    return local_given;
}

const NetAddress& local_address()
{
    return local;
}

// Whether every option asked for was set.
static bool apply(NetSocket sock, bool ipv6, bool fatal)
{
    // Not tested: a system that refuses a buffer size keeps its own, which
    // the start record reads back.
    if (settings.window_bytes > 0)
        net_set_buffers(sock, settings.window_bytes);
    if (!settings.congestion.empty() &&
        net_set_congestion(sock, settings.congestion.c_str()) == NET_SOCKET_ERROR) {
        if (!fatal)
            return false;
        exit_on_error("congestion", NO_ERROR_CODE,
                      "\nERROR: Congestion control %s is not available.\n",
                      settings.congestion.c_str());
    }
    if (settings.dscp != NO_DSCP && net_set_dscp(sock, ipv6, settings.dscp) == NET_SOCKET_ERROR) {
        if (!fatal)
            return false;
        exit_on_error("dscp", NO_ERROR_CODE, "\nERROR: DSCP is not available on this system.\n");
    }
    // Under -u the rate is the datagrams' own pace, not the control connection's.
    if (settings.bits_per_second > 0 && !settings.udp &&
        net_set_pacing(sock, settings.bits_per_second / 8) == NET_SOCKET_ERROR) {
        if (!fatal)
            return false;
        exit_on_error("pacing", NO_ERROR_CODE,
                      "\nERROR: Pacing is not available on this system.\n");
    }
    return true;
}

void socket_options_apply(NetSocket sock, bool ipv6)
{
    apply(sock, ipv6, true);
}

void socket_options_apply_accepted(NetSocket sock, bool ipv6)
{
    apply(sock, ipv6, false);
}

void socket_options_apply_datagrams(NetSocket sock, bool ipv6)
{
    net_set_buffers(sock, settings.window_bytes > 0 ? settings.window_bytes
                                                    : DATAGRAM_SOCKET_BUFFER_BYTES);
    if (settings.dscp != NO_DSCP)
        net_set_dscp(sock, ipv6, settings.dscp);
}

int local_address_bind(NetSocket sock)
{
    if (!local_given)
        return 0;
    // On a socket of the other family it fails in the system's own words.
    return local.is_ipv6 ? net_bind_ipv6_only(sock, local.ipv6, 0) : net_bind(sock, local.ipv4, 0);
}

SocketReadBack socket_options_read_back(bool ipv6)
{
    SocketReadBack read = {-1, -1, "", -1, 0};
    NetSocket sock = ipv6 ? net_socket_ipv6() : net_socket();
    if (sock == NET_INVALID_SOCKET)
        return read;
    if (apply(sock, ipv6, false)) {
        net_buffers(sock, &read.send_buffer_bytes, &read.receive_buffer_bytes);
        if (!net_congestion(sock, read.congestion, sizeof read.congestion))
            read.congestion[0] = '\0';
        read.dscp = net_dscp(sock, ipv6);
        read.pacing_bytes = net_pacing(sock);
    }
    net_closesocket(sock);
    return read;
}
