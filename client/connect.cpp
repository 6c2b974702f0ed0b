#include "client/connect.h"

#include "app/settings.h"
#include "meter/report.h"
#include "wire/hello.h"
#include "move/idle_limit.h"
#include "move/sending.h"
#include "run/socket_options.h"
#include "run/failure.h"

NetSocket client_socket(bool ipv6)
{
    NetSocket sock = ipv6 ? net_socket_ipv6() : net_socket();
    if (sock == NET_INVALID_SOCKET)
        exit_on_socket_error("socket", "ERROR: Failed to create socket %d).\n");
    RunOutcome refused;
    if (!socket_options_apply(sock, ipv6, run_config, &refused))
        run_exit(refused, -1);
    return sock;
}

// The hello of a client that asks the server to send, or both ways.
static void send_hello(NetSocket sock, int number)
{
    Hello hello = {};
    hello.mode = settings.both_ways ? HELLO_BOTH_WAYS : HELLO_SERVER_SENDS;
    hello.piece_bytes = static_cast<std::uint32_t>(settings.piece_bytes);
    hello.amount_bytes = settings.megabytes_given
                             ? share_of(byte_budget(settings.megabytes), number,
                                        settings.connections)
                             : 0;
    hello.duration_ms =
        settings.seconds_given ? static_cast<std::uint32_t>(settings.seconds) * 1000u : 0;
    unsigned char bytes[HELLO_UDP_BYTES];
    hello_encode(hello, bytes);
    // A new connection's buffers take it whole; a blocking send waits otherwise.
    for (int sent = 0; sent < HELLO_BYTES;) {
        int taken = net_send(sock, reinterpret_cast<const char*>(bytes) + sent, HELLO_BYTES - sent);
        if (taken < 0)
            exit_on_call_failure(call_failed("send"));
        sent += taken;
    }
}

int client_connect(NetSocket sock, const NetAddress& address, int number)
{
    if (socket_bind_local(sock, run_config) == NET_SOCKET_ERROR)
        exit_on_socket_error("bind", "\nERROR: Failed to bind() socket %d).\n");
    std::uint16_t port = net_htons(static_cast<std::uint16_t>(settings.tcp_port));
    int connected = address.is_ipv6 ? net_connect_ipv6(sock, address.ipv6, port)
                                    : net_connect(sock, address.ipv4, port);
    if (connected == NET_SOCKET_ERROR)
        return NET_SOCKET_ERROR;
    // A send or receive that times out is a failure.
    // Not tested: a socket that refuses the limit goes without one.
    net_set_time_limits(sock, IDLE_LIMIT_MS);
    // Killed before its ending, the client resets the connection, and the
    // server reports a failed transfer instead of a complete one. Not
    // tested: without it a killed client ends with a FIN, as it did before.
    net_set_reset_on_close(sock, true);
    if ((settings.reverse || settings.both_ways) && !settings.udp)
        send_hello(sock, number);
    // Not tested: a socket that stays blocking ends at the idle limit instead.
    if (settings.seconds > 0)
        net_set_nonblocking(sock);
    return 0;
}

const char* const NOTHING_RECEIVED_HINT =
    "Nothing received yet: the server does not answer requests to send (is it a Ratewire "
    "server?).\n";

bool client_nothing_within(NetSocket sock, std::uint32_t hint_ms)
{
    int ready = net_wait_readable(sock, hint_ms);
    if (ready == NET_SOCKET_ERROR)
        exit_on_wait_error();
    return ready == 0;
}

void client_hint_if_silent(NetSocket sock, std::uint32_t hint_ms)
{
    if (client_nothing_within(sock, hint_ms))
        report->hint(NOTHING_RECEIVED_HINT);
}

std::uint32_t client_hint_ms()
{
    std::uint32_t duration_ms = static_cast<std::uint32_t>(settings.seconds) * 1000u;
    return duration_ms > 0 && duration_ms < FIRST_BYTE_HINT_MS ? duration_ms : FIRST_BYTE_HINT_MS;
}

std::uint32_t client_receive_ms()
{
    std::uint32_t duration_ms = static_cast<std::uint32_t>(settings.seconds) * 1000u;
    return duration_ms > 0 ? duration_ms + CLOSE_WAIT_MS : 0;
}

void client_exit_if_nothing_received(std::int64_t total_bytes)
{
    if (total_bytes == 0)
        exit_on_error("recv", NO_ERROR_CODE, "\nERROR: Nothing was received.\n");
}
