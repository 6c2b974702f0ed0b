// An IPv4 address as text, the way both modes print it.
#pragma once

#include "platform/net.h"

// Room for "255.255.255.255" and its terminator.
const int IPV4_TEXT_SIZE = 16;

// Writes address (network byte order) as four decimal octets, a.b.c.d.
void ipv4_text(IPv4Address address, char text[IPV4_TEXT_SIZE]);
