// The text of an address, the same on every system: only the IPv6 form
// comes from the system's own call.
#include "platform/net.h"

#include <cstdio>

void net_address_text(const NetAddress& address, char text[NET_ADDRESS_TEXT_SIZE])
{
    if (address.is_ipv6) {
        net_ipv6_text(address.ipv6, text);
        return;
    }
    const unsigned char* octet = reinterpret_cast<const unsigned char*>(&address.ipv4);
    std::snprintf(text, NET_ADDRESS_TEXT_SIZE, "%d.%d.%d.%d", octet[0], octet[1], octet[2],
                  octet[3]);
}
