// The host argument as addresses: the dotted or IPv6 text, or a name
// looked up, in the order a client tries them.
#include "client/resolve.h"

#include <cstring>

// The IPv4 addresses of host_text, resolve_ipv4's first; returns how many.
static int resolve_ipv4_all(const char* host_text, IPv4Address* addresses, int max)
{
    if (host_text[0] == '\0')
        return 0;
    IPv4Address address = net_inet_addr(host_text);
    // inet_addr's failure value is also the limited broadcast address.
    if (address != NET_INADDR_NONE || std::strcmp(host_text, "255.255.255.255") == 0) {
        addresses[0] = address;
        return 1;
    }
    return net_lookup_ipv4(host_text, addresses, max);
}

IPv4Address resolve_ipv4(const char* host_text)
{
    IPv4Address first;
    return resolve_ipv4_all(host_text, &first, 1) == 1 ? first : 0;
}

bool resolve_host(const char* host_text, bool ipv6_only, HostAddresses* found, int* error_code)
{
    found->count = 0;
    if (!ipv6_only) {
        IPv4Address ipv4[MAX_HOST_ADDRESSES];
        int listed = resolve_ipv4_all(host_text, ipv4, MAX_HOST_ADDRESSES);
        // A first address of 0 or all ones is no address, as ever.
        if (listed > 0 && ipv4[0] != 0 && ipv4[0] != NET_INADDR_NONE) {
            for (int i = 0; i < listed; ++i) {
                NetAddress& address = found->address[found->count++];
                address.is_ipv6 = false;
                address.ipv4 = ipv4[i];
            }
            return true;
        }
        // A host that IPv6 cannot name either fails as it always has.
        *error_code = socket_error_code();
        if (!net_ipv6_available())
            return false;
    }
    IPv6Address ipv6[MAX_HOST_ADDRESSES];
    int listed = net_lookup_ipv6(host_text, ipv6, MAX_HOST_ADDRESSES);
    if (listed == 0) {
        if (ipv6_only)
            *error_code = socket_error_code();
        return false;
    }
    for (int i = 0; i < listed; ++i) {
        NetAddress& address = found->address[found->count++];
        address.is_ipv6 = true;
        address.ipv6 = ipv6[i];
    }
    return true;
}
