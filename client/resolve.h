// The host argument as addresses.
#pragma once

#include "platform/net.h"

// The most addresses of a name that a client tries.
const int MAX_HOST_ADDRESSES = 16;

// Every address of a host a client may connect to, in the order to try them.
struct HostAddresses {
    int count;
    NetAddress address[MAX_HOST_ADDRESSES];
};

// A dotted address (as the system's inet_addr reads it) or else the first
// address a name lookup lists, in network byte order. 0 when none is found;
// NET_INADDR_NONE only for the text "255.255.255.255". Prints nothing.
IPv4Address resolve_ipv4(const char* host_text);

// The host as resolve_ipv4 finds it, with every further address the lookup
// lists after the first; where that finds nothing, an IPv6 address text or
// the name's IPv6 addresses. With ipv6_only, the IPv6 forms alone. Returns
// false when there is no address; *error_code is then the code of the lookup
// that decides (the IPv4 one, unless ipv6_only).
bool resolve_host(const char* host_text, bool ipv6_only, HostAddresses* found, int* error_code);
