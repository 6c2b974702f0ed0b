#include "transfer/client.h"
#include "transfer/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

TEST(ClientByteBudget, IsExactIn64Bits)
{
    EXPECT_EQ(client_byte_budget(0), 0u);
    EXPECT_EQ(client_byte_budget(100), 104857600u);
    EXPECT_EQ(client_byte_budget(4096), 4294967296u);
    EXPECT_EQ(client_byte_budget(4097), 4296015872u);
    EXPECT_EQ(client_byte_budget(4100), 4299161600u);
    EXPECT_EQ(client_byte_budget(2147483647), 2251799812636672u);
}

// Run without a network (unshare -n), so that a lookup fails at once.
TEST(ResolveHost, Table)
{
    struct Case {
        const char* host_text;
        const char* expected;  // dotted; nullptr for 0
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"127.1", "127.0.0.1"},      // shortened forms as inet_addr reads them
        {"10.258", "10.0.1.2"},
        {"0x7f.1", "127.0.0.1"},
        {"0.0.0.0", nullptr},
        {"255.255.255.255", "255.255.255.255"},
        {"localhost", "127.0.0.1"},
        {"", nullptr},
        {"no-such-host.invalid", nullptr},
        {"256.1.1.1", nullptr},      // not dotted, so a name, which does not resolve
    };
    for (const Case& c : cases) {
        IPv4Address expected = c.expected == nullptr ? 0 : inet_addr(c.expected);
        EXPECT_EQ(resolve_host(c.host_text), expected) << c.host_text;
    }
}
