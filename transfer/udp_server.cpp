/*
 * Serves one client's datagram session from its hello to its report. It opens a socket on the
 * listener's port, waits for the client's opening datagram, connects the socket to where that came
 * from and sends a ready line on the control connection. Datagrams are then counted until the
 * client ends its sending side there, which marks the end that datagrams themselves cannot, and
 * for a short drain after. The figures go back to the client as a JSON line and into the server's
 * own report. One Session holds the state and passes through each step.
 */
#include "transfer/udp_server.h"

#include "app/settings.h"
#include "meter/meter.h"
#include "meter/report.h"
#include "platform/memory.h"
#include "platform/tick.h"
#include "transfer/closing_formats.h"
#include "transfer/datagram.h"
#include "transfer/idle_limit.h"
#include "transfer/listeners.h"
#include "transfer/opening.h"
#include "transfer/streams.h"
#include "transfer/transfer_error.h"
#include "transfer/udp_session.h"

#include <cinttypes>
#include <cstdio>

namespace {
// One session at the server, on its connection's thread alone.
struct Session {
    // Owned by the session once serve_udp_session is called, which closes it on each of its ways
    // out.
    NetSocket control;
    NetSocket sock;               // the session's datagram socket
    NetSocket listener;           // the server's, of the same family: strays
    NetAddress peer;              // the control connection's
    // From the client's hello; a datagram with another id is counted as stray.
    std::uint32_t id;
    char* buffer;                 // UDP_BUFFER_BYTES
    bool pooled;                  // reports under the pool's lock, no live line
    DatagramCount count;
    // Datagrams dropped as unreadable, of another session or from another host.
    std::int64_t stray;
    bool opened;                  // the client's opening datagram came...
    NetAddress client;            // ...from here
    std::uint16_t client_port;
    // Moved only by counted datagrams, not by openings or strays, so it marks the end of the
    // measured time.
    std::uint32_t last_arrival_ms;
    int connection;               // its number, as the reports show it
};
}  // namespace

// Sessions of the pool run on threads of their own, so the lock keeps one session's lines from
// mixing with another's. Each call needs its report_unlocked with the same pooled value.
static void report_locked(bool pooled)
{
    if (pooled)
        pool_lock();
}

static void report_unlocked(bool pooled)
{
    if (pooled)
        pool_unlock();
}

// Reads what waits on sock, up to a round's worth: the session's datagrams
// counted, the client's opening taken note of, the rest stray.
static bool read_datagrams(Session* session, NetSocket sock)
{
    // The limit lets the caller get back to the control connection and the clock even when
    // datagrams come faster than they are read.
    for (int round = 0; round < 256; ++round) {
        NetAddress from;
        std::uint16_t from_port;
        int got = net_recv_from(sock, session->buffer, UDP_BUFFER_BYTES, &from, &from_port);
        if (got == NET_WOULD_BLOCK)
            return true;
        // The caller may ask for the socket's error code next, so nothing is called in between.
        if (got < 0)
            return false;
        // Taken before the decoding, so that the arrival time used for the jitter leaves that work
        // out.
        std::uint64_t arrived_us = fine_clock_us();
        DatagramHeader header;
        // Besides the id, the host must be that of the control connection. The port is not
        // compared, since it is not settled until the opening came.
        if (!datagram_decode(reinterpret_cast<unsigned char*>(session->buffer), got, &header) ||
            header.session != session->id || !udp_same_host(from, session->peer)) {
            ++session->stray;
            continue;
        }
        // The client repeats its opening until it sees the ready line, so several may come. The
        // first one sets the address, and none is counted as data.
        if (header.sequence == OPENING_SEQUENCE) {
            if (!session->opened) {
                session->opened = true;
                session->client = from;
                session->client_port = from_port;
            }
            continue;
        }
        datagram_count(&session->count, header, got, arrived_us);
        session->last_arrival_ms = tick_ms();
    }
    return true;
}

// Waits for the client's opening datagram: true once it came, with the
// session's socket connected to where it came from.
static bool await_opening(Session* session)
{
    const std::uint32_t since_ms = tick_ms();
    // The wait answers with one bit for each place in this array: 1 for the session's socket, 2
    // for the control connection, 4 for the listener. The tests below rely on this order, and
    // without a listener the count of 2 leaves bit 4 unset.
    NetSocket socks[3] = {session->sock, session->control, session->listener};
    int count = session->listener != NET_INVALID_SOCKET ? 3 : 2;
    while (!session->opened) {
        std::uint32_t waited_ms = tick_ms() - since_ms;
        if (waited_ms >= UDP_OPENING_WAIT_MS)
            return false;
        int ready = net_wait_readable_among(socks, count, UDP_OPENING_WAIT_MS - waited_ms);
        if (ready < 0)
            return false;
        // The control connection has nothing to say before the session opens.
        if ((ready & 2) != 0)
            return false;
        // The session's socket shares the listener's port and is not connected yet, so the opening
        // may turn up on either one.
        if (((ready & 1) != 0 && !read_datagrams(session, session->sock)) ||
            ((ready & 4) != 0 && !read_datagrams(session, session->listener)))
            return false;
    }
    // From here the socket takes only datagrams from the client's own address and port.
    return net_udp_connect(session->sock, session->client, session->client_port) == 0;
}

// The receiving end's interval report, unless the pool's sampler has the live line.
static void report_interval(Session* session, std::uint32_t now, std::uint32_t start_ms,
                            std::uint32_t* last_ms, std::int64_t* last_bytes, float* peak_cps)
{
    UdpFigures figures = udp_figures_of(session->count, session->stray);
    IntervalSample interval;
    interval.connection = session->connection;
    interval.direction = FLOW_ONE_WAY;
    interval.elapsed_ms = now - start_ms;
    // Measured, not assumed, since a wait may end late: 2,500,000 bytes in 1250 ms must give
    // 2,000,000 a second and not 2,500,000.
    interval.interval_ms = now - *last_ms;
    interval.bytes = session->count.bytes - *last_bytes;
    interval.cps = meter_rate(static_cast<double>(interval.bytes), interval.interval_ms);
    interval.tcp = UNKNOWN_TCP_FIGURES;
    interval.omitted = false;
    interval.udp = &figures;
    report->progress(interval);
    // The peak is the best single interval, so it can only be found as the intervals are reported.
    if (interval.cps > *peak_cps)
        *peak_cps = interval.cps;
    *last_ms = now;
    *last_bytes = session->count.bytes;
}

// How long to go on receiving once the client has ended its side: a quarter
// second, or two of the control connection's round trips where longer.
static std::uint32_t drain_ms(NetSocket control)
{
    TcpKernelRecord record;
    // Microseconds divided by 500 are twice the time in milliseconds: 200000 us gives 400 ms.
    // Without a record 0 lets the shortest drain win.
    std::uint32_t twice_rtt_ms = net_tcp_record(control, &record) ? record.rtt_us / 500 : 0;
    return twice_rtt_ms > UDP_SHORTEST_DRAIN_MS ? twice_rtt_ms : UDP_SHORTEST_DRAIN_MS;
}

// Receives the client's datagrams until it ends its side of the control
// connection, and a drain after. Returns false on a failure, in *failure.
static bool receive_session(Session* session, std::uint32_t start_ms, float* peak_cps,
                            CallFailure* failure)
{
    NetSocket socks[3] = {session->sock, session->control, session->listener};
    int count = session->listener != NET_INVALID_SOCKET ? 3 : 2;
    const std::uint32_t interval_ms = meter_report_interval_ms();
    std::uint32_t last_ms = start_ms;
    std::int64_t last_bytes = 0;
    std::uint32_t last_heard_ms = start_ms;
    bool draining = false;
    std::uint32_t drain_start_ms = 0;
    std::uint32_t drain_for_ms = 0;
    for (;;) {
        std::uint32_t now = tick_ms();
        if (draining && now - drain_start_ms >= drain_for_ms)
            return true;
        // Checked before waiting again, so a client that vanished without closing cannot hold the
        // session for good. NO_ERROR_CODE tells report_session_failure that no call failed.
        if (now - last_heard_ms >= IDLE_LIMIT_MS) {
            *failure = {"recv", NO_ERROR_CODE};  // the idle limit
            return false;
        }
        // Waits only for the rest of the interval: with 1000 ms and 300 gone, 700. Once the
        // interval is over, as it stays for a pooled session that never moves last_ms, a whole one
        // is waited.
        std::uint32_t wait_ms = interval_ms - (now - last_ms < interval_ms ? now - last_ms : 0);
        // A drain due sooner cuts the wait short: 250 ms with 100 gone leaves 150.
        if (draining && drain_for_ms - (now - drain_start_ms) < wait_ms)
            wait_ms = drain_for_ms - (now - drain_start_ms);
        int ready = net_wait_readable_among(socks, count, wait_ms);
        if (ready < 0) {
            *failure = call_failed(NET_WAIT_CALL);
            return false;
        }
        // Kept to see whether this round counted anything, since strays alone must not put off the
        // idle limit.
        std::int64_t before = session->count.datagrams;
        if ((ready & 1) != 0 && !read_datagrams(session, session->sock)) {
            *failure = call_failed("recv");
            return false;
        }
        if ((ready & 4) != 0)
            read_datagrams(session, session->listener);
        if ((ready & 2) != 0 && !draining) {
            char end[64];
            // Whatever the client sends here is dropped; only a result of 0, its end of sending,
            // matters.
            int got = net_recv(session->control, end, sizeof end);
            if (got < 0 && got != NET_WOULD_BLOCK) {
                *failure = call_failed("recv");
                return false;
            }
            if (got == 0) {
                // Datagrams sent before the end may still be on their way, as they travel apart
                // from the control connection, so reading goes on for the drain. Stopping at once
                // would count them as lost.
                draining = true;
                drain_start_ms = tick_ms();
                drain_for_ms = drain_ms(session->control);
            }
        }
        now = tick_ms();
        if (session->count.datagrams != before || (ready & 2) != 0)
            last_heard_ms = now;
        if (now - last_ms >= interval_ms && !session->pooled)
            report_interval(session, now, start_ms, &last_ms, &last_bytes, peak_cps);
    }
}

// The session's summary as one JSON line, for the client to show.
static void send_summary_line(const Session& session, std::uint32_t elapsed_ms, float peak_cps)
{
    // The client's read_peer_summary looks these keys up by name and rejects the line if one it
    // needs is missing, so a key must change at both ends together.
    UdpFigures figures = udp_figures_of(session.count, session.stray);
    char line[CONTROL_LINE_BYTES];
    std::snprintf(line, sizeof line,
                  "{\"event\":\"summary\",\"session\":%" PRIu32 ",\"bytes\":%" PRId64
                  ",\"elapsed_ms\":%" PRIu32 ",\"peak_bytes_per_second\":%.0f,\"datagrams\":%" PRId64
                  ",\"expected\":%" PRId64 ",\"lost\":%" PRId64 ",\"out_of_order\":%" PRId64
                  ",\"duplicates\":%" PRId64 ",\"jitter_ms\":%.3f,\"stray\":%" PRId64 "}\n",
                  session.id, session.count.bytes, elapsed_ms, static_cast<double>(peak_cps),
                  figures.datagrams, figures.expected, figures.lost, figures.out_of_order,
                  figures.duplicates, figures.jitter_ms, figures.stray);
    control_send_line(session.control, line);
}

// A session's failure: a call's, or the idle limit's.
static void report_session_failure(const CallFailure& failure)
{
    if (failure.code == NO_ERROR_CODE)
        report_error(failure.call, NO_ERROR_CODE,
                     "\nERROR: Nothing from the client for %u seconds.\n", IDLE_LIMIT_MS / 1000);
    else
        report_call_failure(failure);
}

void serve_udp_session(NetSocket control, const NetAddress& peer, const char* peer_text,
                       const Hello& hello, int connection, bool pooled)
{
    Session session = {};
    session.control = control;
    session.peer = peer;
    session.id = hello.session;
    session.pooled = pooled;
    session.connection = connection;
    datagram_count_start(&session.count);
    const Listeners& listeners = server_listeners();
    // Chosen by the client's family, since its datagrams can only arrive on a socket of the same
    // one.
    session.listener = peer.is_ipv6 ? listeners.udp_ipv6 : listeners.udp_ipv4;
    std::uint16_t port = 0;
    net_local_port(session.listener, &port);
    const char* call = "socket";
    // The listener's port is used again because the client's socket is connected to that port. If
    // the call fails, call names the step that did.
    session.sock = udp_session_socket(peer.is_ipv6, port, &call);
    session.buffer = page_aligned_alloc(UDP_BUFFER_BYTES);
    if (session.sock == NET_INVALID_SOCKET || session.buffer == nullptr) {
        // The code is read before the buffer and connection are let go, as those calls could
        // change it.
        CallFailure failure = call_failed(call);
        page_aligned_free(session.buffer);
        net_closesocket(control);
        report_locked(pooled);
        report_call_failure(failure);
        report_unlocked(pooled);
        return;
    }
    if (!await_opening(&session)) {
        page_aligned_free(session.buffer);
        net_closesocket(session.sock);
        net_closesocket(control);
        report_locked(pooled);
        report_error("udp", NO_ERROR_CODE, "\nERROR: No datagram came from %s.\n", peer_text);
        report_unlocked(pooled);
        return;
    }
    char ready[64];
    std::snprintf(ready, sizeof ready, "{\"event\":\"ready\",\"session\":%" PRIu32 "}\n",
                  session.id);
    // Sent only after the session's socket is connected to the client, because the client starts
    // its data on reading this.
    control_send_line(control, ready);
    std::uint32_t start_ms = tick_ms();
    // If no datagram ever comes, this leaves the elapsed time at 0.
    session.last_arrival_ms = start_ms;
    MeasureStart measured = measure_start();
    float peak_cps = 0.0f;
    CallFailure failure = {"recv", 0};
    bool received = receive_session(&session, start_ms, &peak_cps, &failure);
    net_closesocket(session.sock);
    page_aligned_free(session.buffer);
    // Leaves the drain out: with a start at 2000, the last datagram at 12000 and the drain over at
    // 12250, it is 10000 ms.
    std::uint32_t elapsed_ms = session.last_arrival_ms - start_ms;
    // Must go before control is closed, as the client is waiting for it. After a failure none is
    // sent, and the client finds the connection closed instead.
    if (received)
        send_summary_line(session, elapsed_ms, peak_cps);
    net_closesocket(control);
    UdpFigures figures = udp_figures_of(session.count, session.stray);
    Summary summary = summary_since(measured, session.count.bytes, elapsed_ms, peak_cps,
                                    SERVER_CLOSING_FORMAT);
    summary.connection = connection;
    summary.udp = &figures;
    std::uint32_t end_ms = session.last_arrival_ms;
    summary.end_ms = &end_ms;
    summary.peer = pooled ? peer_text : nullptr;
    report_locked(pooled);
    // The failure and the summary of what came before it are shown under one hold of the lock, so
    // they stay together.
    if (!received)
        report_session_failure(failure);
    report->summary(summary);
    report_unlocked(pooled);
}
