/*
 * Turns an IPv4 address into dotted decimal text.
 */
#include "transfer/address_text.h"

#include <cstdio>

void ipv4_text(IPv4Address address, char text[IPV4_TEXT_SIZE])
{
    // Network order stores the leading octet first, so no byte swap is needed.
    const unsigned char* octet = reinterpret_cast<const unsigned char*>(&address);
    std::snprintf(text, IPV4_TEXT_SIZE, "%d.%d.%d.%d", octet[0], octet[1], octet[2], octet[3]);
}
