// The host argument as one IPv4 address.
#pragma once

#include "platform/net.h"

// A dotted address (as the system's inet_addr reads it) or else the first
// address a name lookup lists, in network byte order. 0 when none is found;
// NET_INADDR_NONE only for the text "255.255.255.255". Prints nothing.
IPv4Address resolve_host(const char* host_text);
