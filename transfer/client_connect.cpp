#include "transfer/client_connect.h"

#include "app/settings.h"
#include "transfer/idle_limit.h"
#include "transfer/transfer_error.h"

NetSocket client_socket(bool ipv6)
{
    NetSocket sock = ipv6 ? net_socket_ipv6() : net_socket();
    if (sock == NET_INVALID_SOCKET)
        exit_on_socket_error("socket", "ERROR: Failed to create socket %d).\n");
    return sock;
}

int client_connect(NetSocket sock, const NetAddress& address)
{
    std::uint16_t port = net_htons(static_cast<std::uint16_t>(settings.tcp_port));
    int connected = address.is_ipv6 ? net_connect_ipv6(sock, address.ipv6, port)
                                    : net_connect(sock, address.ipv4, port);
    if (connected == NET_SOCKET_ERROR)
        return NET_SOCKET_ERROR;
    // A send or receive that times out is a failure.
    // Not tested: a socket that refuses the limit goes without one.
    net_set_time_limits(sock, IDLE_LIMIT_MS);
    // Killed before its ending, the client resets the connection, and the
    // server reports a failed transfer instead of a complete one. Not
    // tested: without it a killed client ends with a FIN, as it did before.
    net_set_reset_on_close(sock, true);
    // Not tested: a socket that stays blocking ends at the idle limit instead.
    if (settings.seconds > 0)
        net_set_nonblocking(sock);
    return 0;
}
