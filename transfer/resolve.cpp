#include "transfer/resolve.h"

#include <cstring>

IPv4Address resolve_host(const char* host_text)
{
    if (host_text[0] == '\0')
        return 0;
    IPv4Address address = net_inet_addr(host_text);
    if (address != NET_INADDR_NONE)
        return address;
    // inet_addr's failure value is also the limited broadcast address.
    if (std::strcmp(host_text, "255.255.255.255") == 0)
        return NET_INADDR_NONE;
    return net_gethostbyname(host_text);
}
