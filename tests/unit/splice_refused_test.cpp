// A kernel that refuses to splice: the sender copies instead, for good, with
// the same count, and says so once. Linux alone splices.
#ifndef _WIN32
#include "platform/net.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Stands in for the C library's splice in this test program: a kernel that
// refuses it.
extern "C" ssize_t splice(int, loff_t*, int, loff_t*, size_t, unsigned int)
{
    errno = EINVAL;
    return -1;
}

TEST(ZeroCopy, ARefusedSpliceSendsWithCopiesForGoodAndIsTold)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);

    static char piece[4096];
    NetSplicer* splicer = net_splicer_create(sizeof piece);
    ASSERT_TRUE(splicer != nullptr);
    EXPECT_FALSE(net_splice_refused());
    EXPECT_EQ(net_send_spliced(splicer, client, piece, sizeof piece), 4096);
    EXPECT_TRUE(net_splice_refused());
    EXPECT_EQ(net_send_spliced(splicer, client, piece, 100), 100);
    net_splicer_free(splicer);
    close(client);
    char received[8192];
    int total = 0;
    ssize_t got;
    while ((got = recv(server, received, sizeof received, 0)) > 0)
        total += static_cast<int>(got);
    EXPECT_EQ(total, 4196);
    close(server);
    close(listener);
}
#endif
