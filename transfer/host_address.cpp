/*
 * Writes an address as text, in the form its is_ipv6 flag selects.
 */
#include "transfer/host_address.h"

#include <cstdio>

void host_address_text(const HostAddress& address, char text[HOST_ADDRESS_TEXT_SIZE])
{
    if (address.is_ipv6) {
        net_ipv6_text(address.ipv6, text);
        return;
    }
    // Network byte order puts the leftmost octet first in memory.
    const unsigned char* octet = reinterpret_cast<const unsigned char*>(&address.ipv4);
    std::snprintf(text, HOST_ADDRESS_TEXT_SIZE, "%d.%d.%d.%d", octet[0], octet[1], octet[2],
                  octet[3]);
}
