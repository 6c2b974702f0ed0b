// What Windows Sockets 1.1 (WSOCK32.dll, the 32-bit program) does its own
// way: the start-up asks for version 1.1, and there is IPv4 alone.
#include "platform/net.h"
#include "platform/net_win32_records.h"

#include <cstring>
#include <winsock.h>

int net_startup()
{
    WSADATA data;
    return WSAStartup(MAKEWORD(1, 1), &data);
}

// The port of the socket's own name, or of its peer's.
static int port_of(NetSocket sock, bool peer, std::uint16_t* port)
{
    sockaddr_in record;
    int length = sizeof record;
    sockaddr* name = reinterpret_cast<sockaddr*>(&record);
    if ((peer ? getpeername(sock, name, &length) : getsockname(sock, name, &length)) != 0)
        return NET_SOCKET_ERROR;
    *port = record.sin_port;
    return 0;
}

int net_local_port(NetSocket sock, std::uint16_t* port)
{
    return port_of(sock, false, port);
}

int net_peer_port(NetSocket sock, std::uint16_t* port)
{
    return port_of(sock, true, port);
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

int win32_family(bool ipv6)
{
    return ipv6 ? -1 : AF_INET;
}

int win32_address_record(const NetAddress& address, std::uint16_t port,
                         char record[NET_RECORD_BYTES])
{
    if (address.is_ipv6)
        return 0;
    sockaddr_in ipv4;
    std::memset(&ipv4, 0, sizeof ipv4);
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = port;
    ipv4.sin_addr.s_addr = address.ipv4;
    std::memcpy(record, &ipv4, sizeof ipv4);
    return sizeof ipv4;
}

void win32_address_from_record(const char record[NET_RECORD_BYTES], NetAddress* address,
                               std::uint16_t* port)
{
    sockaddr_in ipv4;
    std::memcpy(&ipv4, record, sizeof ipv4);
    std::memset(address, 0, sizeof *address);
    address->ipv4 = ipv4.sin_addr.s_addr;
    *port = ipv4.sin_port;
}
