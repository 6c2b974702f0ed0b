#include "transfer/resolve.h"

#include <cstring>

IPv4Address resolve_ipv4(const char* host_text)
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

bool resolve_host(const char* host_text, bool ipv6_only, NetAddress* address, int* error_code)
{
    if (!ipv6_only) {
        IPv4Address ipv4 = resolve_ipv4(host_text);
        if (ipv4 != 0 && ipv4 != NET_INADDR_NONE) {
            address->is_ipv6 = false;
            address->ipv4 = ipv4;
            return true;
        }
        // A host that IPv6 cannot name either fails as it always has.
        *error_code = socket_error_code();
        if (!net_ipv6_available())
            return false;
    }
    if (!net_lookup_ipv6(host_text, &address->ipv6)) {
        if (ipv6_only)
            *error_code = socket_error_code();
        return false;
    }
    address->is_ipv6 = true;
    return true;
}
