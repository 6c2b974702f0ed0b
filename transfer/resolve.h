// The host argument as an address.
#pragma once

#include "platform/net.h"

// A dotted address (as the system's inet_addr reads it) or else the first
// address a name lookup lists, in network byte order. 0 when none is found;
// NET_INADDR_NONE only for the text "255.255.255.255". Prints nothing.
IPv4Address resolve_ipv4(const char* host_text);

// The host as resolve_ipv4 finds it; where that finds nothing, an IPv6
// address text or the name's first IPv6 address. With ipv6_only, the IPv6
// forms alone. Returns false when there is no address; *error_code is then
// the code of the lookup that decides (the IPv4 one, unless ipv6_only).
bool resolve_host(const char* host_text, bool ipv6_only, NetAddress* address, int* error_code);
