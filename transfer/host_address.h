// An address of either family, as both modes handle it, and its text.
#pragma once

#include "platform/net.h"

struct HostAddress {
    bool is_ipv6;
    IPv4Address ipv4;  // when !is_ipv6
    IPv6Address ipv6;  // when is_ipv6
};

// Room for either family's text.
const int HOST_ADDRESS_TEXT_SIZE = NET_IPV6_TEXT_SIZE;

// Writes an IPv4 address as four decimal octets (a.b.c.d), an IPv6 address
// in its RFC 5952 form with its zone.
void host_address_text(const HostAddress& address, char text[HOST_ADDRESS_TEXT_SIZE]);
