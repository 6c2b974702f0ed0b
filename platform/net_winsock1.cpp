// What Windows Sockets 1.1 (WSOCK32.dll, the 32-bit program) does its own
// way: the start-up asks for version 1.1, and there is IPv4 alone.
#include "platform/net.h"

#include <cstring>
#include <winsock.h>

int net_startup()
{
    WSADATA data;
    return WSAStartup(MAKEWORD(1, 1), &data);
}

int net_local_port(NetSocket sock, std::uint16_t* port)
{
    sockaddr_in record;
    int length = sizeof record;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&record), &length) != 0)
        return NET_SOCKET_ERROR;
    *port = record.sin_port;
    return 0;
}

// Winsock 1.1 has no IPv6: every call below fails as a socket call would
// for an address family the system does not support.
bool net_ipv6_available()
{
    return false;
}

NetSocket net_socket_ipv6()
{
    WSASetLastError(WSAEAFNOSUPPORT);
    return NET_INVALID_SOCKET;
}

int net_bind_ipv6_only(NetSocket, const IPv6Address&, std::uint16_t)
{
    WSASetLastError(WSAEAFNOSUPPORT);
    return NET_SOCKET_ERROR;
}

NetSocket net_accept_ipv6(NetSocket, IPv6Address*)
{
    WSASetLastError(WSAEAFNOSUPPORT);
    return NET_INVALID_SOCKET;
}

int net_connect_ipv6(NetSocket, const IPv6Address&, std::uint16_t)
{
    WSASetLastError(WSAEAFNOSUPPORT);
    return NET_SOCKET_ERROR;
}

int net_lookup_ipv6(const char*, IPv6Address*, int)
{
    WSASetLastError(WSAHOST_NOT_FOUND);
    return 0;
}

void net_ipv6_text(const IPv6Address&, char text[NET_IPV6_TEXT_SIZE])
{
    text[0] = '\0';
}

int net_lookup_ipv4(const char* name, IPv4Address* addresses, int max)
{
    hostent* entry = gethostbyname(name);
    if (entry == nullptr)
        return 0;
    int count = 0;
    for (; count < max && entry->h_addr_list[count] != nullptr; ++count)
        std::memcpy(&addresses[count], entry->h_addr_list[count], sizeof addresses[count]);
    return count;
}
