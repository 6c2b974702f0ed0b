/*
 * Holds what a datagram session needs on its sockets: making the session's socket, exchanging
 * whole lines on the control connection, picking numbers out of them and sending datagrams at a
 * set pace. The control functions hide partial sends and timeouts, so their callers see either a
 * complete line or a failure. The sender keeps sequence numbers, pace and budget in step by moving
 * them only after a datagram has been taken by the system.
 */
#include "transfer/udp_session.h"

#include "meter/meter.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "transfer/datagram.h"
#include "transfer/sending.h"
#include "transfer/socket_options.h"

#include <cstdlib>
#include <cstring>

NetSocket udp_session_socket(bool ipv6, std::uint16_t port, const char** call)
{
    NetSocket sock = net_udp_socket(ipv6);
    if (sock == NET_INVALID_SOCKET) {
        *call = "socket";
        return sock;
    }
    NetAddress any;
    std::memset(&any, 0, sizeof any);
    any.is_ipv6 = ipv6;
    // A given local address is used only if it is of the socket's family; one of the other could
    // not be bound.
    bool bound_to_one = local_address_given() && local_address().is_ipv6 == ipv6;
    if (net_udp_bind(sock, bound_to_one ? local_address() : any, port) == NET_SOCKET_ERROR) {
        *call = "bind";
        net_closesocket(sock);
        return NET_INVALID_SOCKET;
    }
    // Readers such as read_datagrams go on until NET_WOULD_BLOCK, and a blocking socket would hold
    // them there.
    net_set_nonblocking(sock);
    return sock;
}

bool udp_same_host(const NetAddress& from, const NetAddress& peer)
{
    if (from.is_ipv6 != peer.is_ipv6)
        return false;
    if (!from.is_ipv6)
        return from.ipv4 == peer.ipv4;
    return std::memcmp(from.ipv6.bytes, peer.ipv6.bytes, sizeof from.ipv6.bytes) == 0;
}

bool control_send_line(NetSocket control, const char* line)
{
    return control_send(control, line, static_cast<int>(std::strlen(line)));
}

bool control_send(NetSocket control, const char* bytes, int length)
{
    // The system may take only part: of 100 bytes with 60 taken, the next round sends the 40 from
    // offset 60.
    for (int sent = 0; sent < length;) {
        int taken = net_send(control, bytes + sent, length - sent);
        if (taken == NET_WOULD_BLOCK) {
            if (net_wait_to_send(control, false, CONTROL_LINE_WAIT_MS) <= 0)
                return false;
            continue;
        }
        if (taken < 0)
            return false;
        sent += taken;
    }
    return true;
}

// Reads one byte at a time, so that nothing after the newline is taken from the next line. Returns
// the length without the newline, 0 if the connection closed before any byte, and -1 on a timeout,
// a failure, a close within a line or a line too long. The timeout covers the whole line, and line
// must have room for CONTROL_LINE_BYTES.
int control_read_line(NetSocket control, char* line, std::uint32_t timeout_ms)
{
    const std::uint32_t since_ms = tick_ms();
    int have = 0;
    for (;;) {
        std::uint32_t waited_ms = tick_ms() - since_ms;
        if (waited_ms >= timeout_ms || net_wait_readable(control, timeout_ms - waited_ms) != 1)
            return -1;
        int got = net_recv(control, line + have, 1);
        if (got == NET_WOULD_BLOCK)
            continue;
        if (got <= 0)
            return got == 0 && have == 0 ? 0 : -1;
        if (line[have] == '\n') {
            line[have] = '\0';
            return have;
        }
        if (++have == CONTROL_LINE_BYTES - 1)
            return -1;
    }
}

bool json_line_number(const char* line, const char* key, double* value)
{
    char quoted[64];
    std::size_t length = std::strlen(key);
    // The key needs four more bytes: two quotes, a colon and the terminator.
    if (length + 4 > sizeof quoted)
        return false;
    quoted[0] = '"';
    std::memcpy(quoted + 1, key, length);
    std::memcpy(quoted + 1 + length, "\":", 3);
    const char* at = std::strstr(line, quoted);
    if (at == nullptr)
        return false;
    // Steps over the key, its quotes and the colon: 8 characters for "bytes".
    at += length + 3;
    char* end;
    *value = std::strtod(at, &end);
    // strtod leaves end at the start when there is no number to read.
    return end != at;
}

UdpFigures udp_figures_of(const DatagramCount& count, std::int64_t stray)
{
    UdpFigures figures;
    figures.receiving = true;
    figures.datagrams = count.datagrams;
    figures.expected = datagrams_expected(count);
    figures.lost = datagrams_lost(count);
    figures.out_of_order = count.out_of_order;
    figures.duplicates = count.duplicates;
    figures.jitter_ms = datagram_jitter_ms(count);
    figures.stray = stray;
    return figures;
}

// Waits until the pace lets the next datagram go: a sleep for a long wait,
// the processor's for a short one, which the system's sleep cannot time.
static void wait_for_pace(std::uint64_t wait_us)
{
    // Sleeps one millisecond less than the whole ones, as a sleep may run over: 5300 us gives 4
    // ms. Below 2000 us it returns at once and the caller's loop keeps asking the pacer.
    if (wait_us >= 2000)
        thread_sleep_ms(static_cast<std::uint32_t>(wait_us / 1000 - 1));
}

bool udp_send_datagrams(NetSocket sock, char* buffer, int datagram_bytes, std::uint32_t session,
                        std::uint64_t bits_per_second, std::uint64_t budget,
                        std::uint32_t duration_ms, std::int64_t* sent,
                        std::int64_t* sent_bytes)
{
    const std::uint32_t start_ms = tick_ms();
    Pacer pacer = pacer_start(bits_per_second, datagram_bytes, fine_clock_us());
    std::uint64_t left = budget;
    DatagramHeader header = {session, 0, 0};
    *sent = 0;
    *sent_bytes = 0;
    for (;;) {
        if (budget != NO_BUDGET && left == 0)
            return true;
        int size = budget != NO_BUDGET && left < static_cast<std::uint64_t>(datagram_bytes)
                       ? static_cast<int>(left)
                       : datagram_bytes;
        // A last piece shorter than the header still goes out as a whole header, without which the
        // receiver could not count it.
        if (size < DATAGRAM_HEADER_BYTES)
            size = DATAGRAM_HEADER_BYTES;
        std::uint64_t now_us = fine_clock_us();
        std::uint64_t wait_us = pacer_wait_us(&pacer, size, now_us);
        if (wait_us > 0) {
            wait_for_pace(wait_us);
        } else {
            header.sent_us = now_us;
            datagram_encode(header, reinterpret_cast<unsigned char*>(buffer));
            int taken = net_send(sock, buffer, size);
            if (taken == NET_WOULD_BLOCK) {
                net_wait_to_send(sock, false, CONTROL_LINE_WAIT_MS);
                // Nothing was sent, so the sequence stays and the next round stamps a fresh time;
                // moving it would look like a loss.
                continue;
            }
            if (taken < 0)
                return false;
            pacer_sent(&pacer, taken);
            ++header.sequence;
            ++*sent;
            *sent_bytes += taken;
            // Held at 0, since a datagram raised to the header's size can be larger than what was
            // left and an unsigned difference would wrap.
            if (budget != NO_BUDGET)
                left -= static_cast<std::uint64_t>(taken) < left ? static_cast<std::uint64_t>(taken)
                                                                 : left;
            meter_add(taken);
        }
        // Also checked after a wait for the pace, so a slow rate does not put off the end. A
        // duration of 0 sets no time limit.
        if (duration_ms > 0 && tick_ms() - start_ms >= duration_ms)
            return true;
    }
}
