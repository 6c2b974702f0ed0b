// What Windows Sockets 2.2 (WS2_32.dll, the 64-bit program) does its own
// way: the start-up asks for version 2.2, and IPv6 stands beside IPv4, with
// getaddrinfo for both families, as on POSIX.
#include "platform/net.h"
#include "platform/net_win32_records.h"

#include <cstdio>
#include <cstring>
#include <winsock2.h>
#include <ws2tcpip.h>

int net_startup()
{
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
}

// The port of the socket's own name, or of its peer's.
static int port_of(NetSocket sock, bool peer, std::uint16_t* port)
{
    // Room for either family's name.
    sockaddr_storage record;
    int length = sizeof record;
    sockaddr* name = reinterpret_cast<sockaddr*>(&record);
    if ((peer ? getpeername(sock, name, &length) : getsockname(sock, name, &length)) != 0)
        return NET_SOCKET_ERROR;
    if (record.ss_family == AF_INET6)
        *port = reinterpret_cast<sockaddr_in6*>(&record)->sin6_port;
    else
        *port = reinterpret_cast<sockaddr_in*>(&record)->sin_port;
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

static IPv6Address from_record(const sockaddr_in6& record)
{
    IPv6Address address;
    std::memcpy(address.bytes, &record.sin6_addr, sizeof address.bytes);
    address.zone = record.sin6_scope_id;
    return address;
}

bool net_ipv6_available()
{
    return true;
}

NetSocket net_socket_ipv6()
{
    return socket(AF_INET6, SOCK_STREAM, 0);
}

int net_bind_ipv6_only(NetSocket sock, const IPv6Address& address, std::uint16_t port)
{
    // IPv4 clients stay on the IPv4 socket. No address reuse: Winsock binds
    // over TIME_WAIT by itself, and SO_REUSEADDR would let a second live
    // server share the port.
    DWORD on = 1;
    if (setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0)
        return NET_SOCKET_ERROR;
    sockaddr_in6 record;
    std::memset(&record, 0, sizeof record);
    record.sin6_family = AF_INET6;
    record.sin6_port = port;
    std::memcpy(&record.sin6_addr, address.bytes, sizeof address.bytes);
    record.sin6_scope_id = address.zone;
    return bind(sock, reinterpret_cast<sockaddr*>(&record), sizeof record);
}

NetSocket net_accept_ipv6(NetSocket listener, IPv6Address* peer)
{
    sockaddr_in6 record;
    NetSocket connected = win32_accept(listener, reinterpret_cast<char*>(&record), sizeof record);
    if (connected != NET_INVALID_SOCKET)
        *peer = from_record(record);
    return connected;
}

int net_connect_ipv6(NetSocket sock, const IPv6Address& address, std::uint16_t port)
{
    sockaddr_in6 record;
    std::memset(&record, 0, sizeof record);
    record.sin6_family = AF_INET6;
    record.sin6_port = port;
    std::memcpy(&record.sin6_addr, address.bytes, sizeof address.bytes);
    record.sin6_scope_id = address.zone;
    return connect(sock, reinterpret_cast<sockaddr*>(&record), sizeof record);
}

// Up to max addresses of family for text (an address text too), each
// handed to take with its index; returns how many, or 0 with the lookup's
// code, which Winsock gives as its WSA code, to be read.
template <typename Take>
static int lookup(const char* text, int family, int max, Take take)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int result = getaddrinfo(text, nullptr, &hints, &found);
    if (result != 0) {
        // Windows gives a WSA code; Wine passes some of its host's codes on
        // as they are (-9 for no address of the family): those are "host not
        // found" as Windows says it.
        WSASetLastError(result >= WSABASEERR ? result : WSAHOST_NOT_FOUND);
        return 0;
    }
    int count = 0;
    for (addrinfo* entry = found; entry != nullptr && count < max; entry = entry->ai_next)
        if (entry->ai_addr != nullptr && entry->ai_family == family)
            take(entry->ai_addr, count++);
    freeaddrinfo(found);
    if (count == 0)
        WSASetLastError(WSAHOST_NOT_FOUND);
    return count;
}

int net_lookup_ipv6(const char* text, IPv6Address* addresses, int max)
{
    return lookup(text, AF_INET6, max, [addresses](const sockaddr* record, int index) {
        addresses[index] = from_record(*reinterpret_cast<const sockaddr_in6*>(record));
    });
}

void net_ipv6_text(const IPv6Address& address, char text[NET_IPV6_TEXT_SIZE])
{
    in6_addr record;
    std::memcpy(&record, address.bytes, sizeof address.bytes);
    if (inet_ntop(AF_INET6, &record, text, NET_IPV6_TEXT_SIZE) == nullptr)
        text[0] = '\0';
    // Windows names a zone by its interface's number, as its own tools show it.
    if (address.zone != 0) {
        std::size_t length = std::strlen(text);
        std::snprintf(text + length, NET_IPV6_TEXT_SIZE - length, "%%%u",
                      static_cast<unsigned>(address.zone));
    }
}

int net_lookup_ipv4(const char* name, IPv4Address* addresses, int max)
{
    return lookup(name, AF_INET, max, [addresses](const sockaddr* record, int index) {
        addresses[index] = reinterpret_cast<const sockaddr_in*>(record)->sin_addr.s_addr;
    });
}

int win32_family(bool ipv6)
{
    return ipv6 ? AF_INET6 : AF_INET;
}

int win32_address_record(const NetAddress& address, std::uint16_t port,
                         char record[NET_RECORD_BYTES])
{
    if (address.is_ipv6) {
        sockaddr_in6 ipv6;
        std::memset(&ipv6, 0, sizeof ipv6);
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = port;
        std::memcpy(&ipv6.sin6_addr, address.ipv6.bytes, sizeof address.ipv6.bytes);
        ipv6.sin6_scope_id = address.ipv6.zone;
        std::memcpy(record, &ipv6, sizeof ipv6);
        return sizeof ipv6;
    }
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
    std::memset(address, 0, sizeof *address);
    sockaddr_storage any;
    std::memcpy(&any, record, sizeof any);
    address->is_ipv6 = any.ss_family == AF_INET6;
    if (address->is_ipv6) {
        const sockaddr_in6& ipv6 = *reinterpret_cast<const sockaddr_in6*>(&any);
        address->ipv6 = from_record(ipv6);
        *port = ipv6.sin6_port;
    } else {
        const sockaddr_in& ipv4 = *reinterpret_cast<const sockaddr_in*>(&any);
        address->ipv4 = ipv4.sin_addr.s_addr;
        *port = ipv4.sin_port;
    }
}
