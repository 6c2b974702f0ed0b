#include "transfer/client.h"

#include "app/settings.h"
#include "meter/meter.h"
#include "meter/report.h"
#include "platform/net.h"
#include "platform/tick.h"
#include "transfer/idle_limit.h"
#include "transfer/piece_buffer.h"
#include "transfer/resolve.h"
#include "transfer/send_deadline.h"
#include "transfer/transfer_error.h"

#include <cinttypes>
#include <cstdlib>

static const char* const CLIENT_CLOSING_FORMAT =
    "\nDone. %" PRId64 " Kb transferred in %s seconds.\n";

static const std::uint64_t BYTES_PER_MEGABYTE = 1048576;

std::uint64_t client_byte_budget(std::int32_t megabytes)
{
    // 64 bits: in 32 the budget would wrap at 4096 megabytes.
    return static_cast<std::uint64_t>(megabytes) * BYTES_PER_MEGABYTE;
}

static NetAddress resolve_or_exit()
{
    NetAddress address;
    int code = 0;
    if (!resolve_host(settings.remote_host.c_str(), settings.ipv6_only, &address, &code)) {
        report_error("lookup", code, "ERROR: Host lookup to '%s' failed %d).\n",
                     settings.remote_host.c_str(), code);
        std::exit(-1);
    }
    return address;
}

static int connect_to(NetSocket sock, const NetAddress& address, std::uint16_t port)
{
    return address.is_ipv6 ? net_connect_ipv6(sock, address.ipv6, port)
                           : net_connect(sock, address.ipv4, port);
}

// Sends the whole budget in pieces of at most piece_bytes; returns the byte
// total, the sum of what send took.
static std::int64_t send_budget(NetSocket sock, const char* buffer, int piece_bytes,
                                std::uint64_t budget)
{
    std::int64_t total_bytes = 0;
    std::uint64_t remaining = budget;
    const std::uint64_t whole_piece = static_cast<std::uint64_t>(piece_bytes);
    // The first send goes out before the budget is tested: -m0 sends 0 bytes,
    // which returns 0 and ends the loop.
    do {
        int piece = remaining < whole_piece ? static_cast<int>(remaining) : piece_bytes;
        int sent = net_send(sock, buffer, piece);
        if (sent == NET_SOCKET_ERROR)
            exit_on_socket_error("send", "\nERROR - send() failed %d.\n");
        if (sent == 0)
            break;
        total_bytes += sent;
        meter_add(sent);
        remaining -= static_cast<std::uint64_t>(sent);
    } while (remaining != 0);
    return total_bytes;
}

// Sends pieces of piece_bytes until duration_ms have passed since start_ms on
// the meter's tick, tested after each send; returns the byte total.
static std::int64_t send_for(NetSocket sock, const char* buffer, int piece_bytes,
                             std::uint32_t start_ms, std::uint32_t duration_ms)
{
    std::int64_t total_bytes = 0;
    std::uint32_t now;
    do {
        int sent = net_send(sock, buffer, piece_bytes);
        if (sent == NET_SOCKET_ERROR)
            exit_on_socket_error("send", "\nERROR - send() failed %d.\n");
        total_bytes += sent;
        now = meter_add(sent);
    } while (send_time_left(now, start_ms, duration_ms));
    return total_bytes;
}

bool client_await_close(NetSocket sock, char* buffer, int length, std::uint32_t limit_ms)
{
    const std::uint32_t waiting_since_ms = tick_ms();
    for (;;) {
        std::uint32_t waited_ms = tick_ms() - waiting_since_ms;
        if (waited_ms >= limit_ms)
            return false;
        int ready = net_wait_readable(sock, limit_ms - waited_ms);
        if (ready == NET_SOCKET_ERROR)
            exit_on_wait_error();
        if (ready == 0)
            return false;
        // Whatever the server sends is read, never counted.
        int received = net_recv(sock, buffer, length);
        if (received == NET_SOCKET_ERROR)
            exit_on_socket_error("recv", "\nERROR - recv() failed %d.\n");
        if (received == 0)
            return true;
    }
}

void run_client()
{
    std::uint64_t budget = client_byte_budget(settings.megabytes);
    report->client_starting(budget);
    char* buffer = piece_buffer_allocate();
    NetSocket sock = net_socket();
    if (sock == NET_INVALID_SOCKET)
        exit_on_socket_error("socket", "ERROR: Failed to create socket %d).\n");

    NetAddress address = resolve_or_exit();
    if (address.is_ipv6) {
        // The IPv4 socket is made first, as ever, so that its failure comes
        // before the lookup's; an IPv6 host needs a socket of its own.
        net_closesocket(sock);
        sock = net_socket_ipv6();
        if (sock == NET_INVALID_SOCKET)
            exit_on_socket_error("socket", "ERROR: Failed to create socket %d).\n");
    }
    char address_text[NET_ADDRESS_TEXT_SIZE];
    net_address_text(address, address_text);
    report->client_connecting(address_text, settings.tcp_port);
    if (connect_to(sock, address, net_htons(static_cast<std::uint16_t>(settings.tcp_port))) ==
        NET_SOCKET_ERROR)
        exit_on_socket_error("connect", "\nERROR: Failed to connect() socket %d).\n");
    report->client_connected(address_text, settings.tcp_port);
    // A send that times out is a send failure.
    // Not tested: a socket that refuses the limit sends without one.
    net_set_time_limits(sock, IDLE_LIMIT_MS);
    // Killed before its ending, the client resets the connection, and the
    // server reports a receive error instead of a complete transfer. Not
    // tested: without it a killed client ends with a FIN, as it did before.
    net_set_reset_on_close(sock, true);

    std::uint32_t start_ms = meter_start();
    std::int64_t total_bytes =
        settings.seconds > 0
            ? send_for(sock, buffer, settings.piece_bytes, start_ms,
                       static_cast<std::uint32_t>(settings.seconds) * 1000u)
            : send_budget(sock, buffer, settings.piece_bytes, budget);
    std::uint32_t last_send_ms = tick_ms();
    // What send took may still sit in buffers on either side: the transfer
    // ends when the server has read it all and closed. A failed half-close
    // leaves it to the wait.
    net_shutdown_send(sock);
    bool server_closed = client_await_close(sock, buffer, settings.piece_bytes, CLOSE_WAIT_MS);
    // The ending was ours: close as gracefully as the system does.
    net_set_reset_on_close(sock, false);
    net_closesocket(sock);
    if (server_closed)
        report_summary(total_bytes, CLIENT_CLOSING_FORMAT);
    else
        report_summary_until(total_bytes, CLIENT_CLOSING_FORMAT, last_send_ms);
    piece_buffer_free(buffer);
}
