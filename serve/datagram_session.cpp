// A -u session at the server: its socket, its opening, its datagrams each
// way, and its summary on the control connection and the server's output.
#include "serve/datagram_session.h"

#include "meter/meter.h"
#include "meter/report.h"
#include "platform/memory.h"
#include "platform/tick.h"
#include "run/closing_formats.h"
#include "wire/datagram.h"
#include "move/idle_limit.h"
#include "serve/listeners.h"
#include "serve/probe_echo.h"
#include "serve/serving.h"
#include "flows/pool.h"
#include "run/failure.h"
#include "move/datagrams.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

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

// A pooled session's flow, sampled by the pool from now on: the live line's
// and the peak's count of the session's datagrams.
static void pool_session(Flow* stream, bool sending)
{
    pool_lock();
    pool_add_datagrams(stream, sending);
    pool_unlock();
}

// The flow out of the pool again, before its control connection is closed;
// returns its peak, which the sampler writes no more.
static float unpool_session(Flow* stream)
{
    OptionalFigure retransmits;
    pool_lock();
    pool_remove(stream, &retransmits);
    pool_unlock();
    return stream->peak_cps;
}

// The control connection's close, after the slot it holds is free.
static void close_control(NetSocket control, void (*closing)())
{
    if (closing != nullptr)
        closing();
    net_closesocket(control);
}

// Waits for the client's opening datagram: true once it came, with the
// session's socket connected to where it came from.
static bool await_opening(UdpReceiving* session)
{
    const std::uint32_t since_ms = tick_ms();
    NetSocket socks[3] = {session->sock, session->control, session->listener};
    int count = session->listener != NET_INVALID_SOCKET ? 3 : 2;
    KeptDatagram kept[PROBE_ECHO_KEPT];
    while (!session->opened) {
        // What came to the port before the session read it: its opening,
        // sent once, may be there. Looked at again now and then, for what
        // came while the session began.
        int taken = probe_echo_take_kept(session->peer.is_ipv6, session->id, kept);
        for (int i = 0; i < taken; ++i)
            udp_take_datagram(session, kept[i].head, kept[i].datagram, fine_clock_us());
        if (session->opened)
            break;
        std::uint32_t waited_ms = tick_ms() - since_ms;
        if (waited_ms >= UDP_OPENING_WAIT_MS)
            return false;
        std::uint32_t wait_ms = UDP_OPENING_WAIT_MS - waited_ms;
        int ready = net_wait_readable_among(socks, count, wait_ms < 100 ? wait_ms : 100);
        if (ready < 0)
            return false;
        // The control connection has nothing to say before the session opens.
        if ((ready & 2) != 0)
            return false;
        if (((ready & 1) != 0 && !udp_read_datagrams(session, session->sock)) ||
            ((ready & 4) != 0 && !udp_read_datagrams(session, session->listener)))
            return false;
    }
    if (net_udp_connect(session->sock, session->opener, session->opener_port) != 0)
        return false;
    // What reached the session's socket before it was connected, from
    // anyone, is read now (a latency probe among it answered): a sending
    // session reads it no more.
    return udp_read_datagrams(session, session->sock);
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

// A session's summary, then the failure that ended it where one did: under
// the pool's lock where pooled, named by its client there.
static void report_session_end(Summary summary, int connection, const UdpFigures& figures,
                               std::uint32_t end_ms, const char* peer_text, bool pooled,
                               const CallFailure* failure)
{
    summary.connection = connection;
    summary.udp = &figures;
    summary.end_ms = &end_ms;
    summary.peer = pooled ? peer_text : nullptr;
    report_locked(pooled);
    report->summary(summary);
    if (failure != nullptr)
        report_session_failure(*failure);
    report_unlocked(pooled);
}

// -u -R: sends the datagrams the client asks for, on the session's socket
// connected to where its opening came from, until they are sent or the
// control connection ends; then a summary line, and waits for the client's
// close.
static void send_session(UdpReceiving* session, const ServePlan& plan, const char* peer_text,
                         Flow* pooled_flow, void (*closing)())
{
    const bool pooled = pooled_flow != nullptr;
    std::size_t batch_bytes = static_cast<std::size_t>(plan.send_buffer_bytes);
    char* buffer = page_aligned_alloc(batch_bytes);
    if (buffer == nullptr) {
        net_closesocket(session->sock);
        close_control(session->control, closing);
        report_locked(pooled);
        report_no_buffer(plan.send_buffer_bytes, peer_text);
        report_unlocked(pooled);
        return;
    }
    std::memset(buffer, 0, batch_bytes);
    MeasureStart measured;
    FlowCount count;
    if (pooled) {
        pool_session(pooled_flow, true);
        measured = pooled_flow->start;
        count = flow_count(pooled_flow);
    } else {
        meter_start();
        measured = measure_start();
    }
    DatagramsSent sent =
        udp_send_datagrams(session->sock, session->control, buffer, plan.piece_bytes, session->id,
                           plan.bits_per_second, plan.bounds.budget, plan.bounds.duration_ms,
                           !pooled, pooled ? &count : nullptr);
    std::int64_t sent_bytes = sent.bytes;
    CallFailure failure = sent.failure;
    std::uint32_t end_ms = tick_ms();
    page_aligned_free(buffer);
    net_closesocket(session->sock);
    std::uint32_t elapsed_ms = end_ms - measured.start_ms;
    UdpFigures figures = {false, sent.datagrams, sent.datagrams, 0, 0, 0, 0.0, 0};
    Summary summary = pooled ? summary_since(measured, sent_bytes, elapsed_ms,
                                             unpool_session(pooled_flow), SERVER_CLOSING_FORMAT)
                             : meter_summary(sent_bytes, SERVER_CLOSING_FORMAT, &end_ms);
    if (pooled)
        flow_thread_cpu(pooled_flow, &summary);
    bool failed = sent.end == DATAGRAMS_FAILED;
    if (sent.end == DATAGRAMS_DONE) {
        SessionSummary said = {false, session->id, sent_bytes, elapsed_ms,
                               static_cast<double>(summary.peak_cps), sent.datagrams,
                               0, 0, 0, 0, 0.0, 0};
        char line[CONTROL_LINE_BYTES];
        control_summary_line(said, line);
        if (!control_send_line(session->control, line)) {
            failure = call_failed("send");
            failed = true;
        }
        net_shutdown_send(session->control);
        // The client's close ends it; its summary does not wait for that.
        if (net_wait_readable(session->control, CONTROL_LINE_WAIT_MS) == 1) {
            char rest[64];
            net_recv(session->control, rest, sizeof rest);
        }
    }
    close_control(session->control, closing);
    summary.label = session->label;
    report_session_end(summary, session->connection, figures, end_ms, peer_text, pooled,
                       failed ? &failure : nullptr);
}

// The session's summary as one JSON line, for the client to show; false
// when the control connection would not take it.
static bool send_summary_line(const UdpReceiving& session, std::uint32_t elapsed_ms,
                              float peak_cps)
{
    UdpFigures figures = udp_figures_of(session.count, session.stray);
    SessionSummary said = {true,
                           session.id,
                           session.count.bytes,
                           elapsed_ms,
                           static_cast<double>(peak_cps),
                           figures.datagrams,
                           figures.expected,
                           figures.lost,
                           figures.out_of_order,
                           figures.duplicates,
                           figures.jitter_ms,
                           figures.stray};
    char line[CONTROL_LINE_BYTES];
    control_summary_line(said, line);
    return control_send_line(session.control, line);
}

void serve_udp_session(const ServedConnection& connection, const ServePlan& plan,
                       void (*closing)())
{
    const bool pooled = connection.flow != nullptr;
    NetSocket control = connection.sock;
    const NetAddress& peer = connection.peer_address;
    const char* peer_text = connection.peer;
    UdpReceiving session = udp_receiving_of(control, peer, plan.session, connection.number);
    session.live = !pooled;
    session.label = &connection.label;
    session.probe_seen = probe_echo_answer;
    const Listeners& listeners = *connection.listeners;
    session.listener = peer.is_ipv6 ? listeners.datagram_ipv6 : listeners.datagram_ipv4;
    std::uint16_t port = 0;
    CallFailure failure = {"socket", 0};
    // A server that had no socket to spare for UDP at its start has no port to share.
    if (session.listener != NET_INVALID_SOCKET && net_local_port(session.listener, &port) == 0)
        session.sock = server_datagram_socket(*connection.config, peer.is_ipv6, port, &failure);
    else
        session.sock = NET_INVALID_SOCKET;
    session.buffer = page_aligned_alloc(static_cast<std::size_t>(plan.receive_buffer_bytes));
    if (session.sock != NET_INVALID_SOCKET && session.buffer == nullptr)
        failure = call_failed("socket");
    if (session.sock == NET_INVALID_SOCKET || session.buffer == nullptr) {
        page_aligned_free(session.buffer);
        close_control(control, closing);
        report_locked(pooled);
        report_call_failure(failure);
        report_unlocked(pooled);
        return;
    }
    // While the session reads the port's socket (for its opening, and a
    // receiving one for strays), the probes among what it reads are its to hand on.
    probe_echo_session_begin(peer.is_ipv6);
    bool opened = await_opening(&session);
    if (!opened || plan.kind == SERVE_DATAGRAMS_SENT)
        probe_echo_session_end(peer.is_ipv6);
    if (!opened) {
        page_aligned_free(session.buffer);
        net_closesocket(session.sock);
        close_control(control, closing);
        report_locked(pooled);
        report_error("udp", NO_ERROR_CODE, "\nERROR: No datagram came from %s.\n", peer_text);
        report_unlocked(pooled);
        return;
    }
    char ready[CONTROL_LINE_BYTES];
    control_ready_line(session.id, ready);
    control_send_line(control, ready);
    if (plan.kind == SERVE_DATAGRAMS_SENT) {
        page_aligned_free(session.buffer);
        send_session(&session, plan, peer_text, connection.flow, closing);
        return;
    }
    MeasureStart measured = measure_start();
    if (pooled) {
        pool_session(connection.flow, false);
        measured = connection.flow->start;
        session.shared_bytes = &connection.flow->bytes;
    }
    const std::uint32_t start_ms = measured.start_ms;
    session.last_arrival_ms = start_ms;
    float peak_cps = 0.0f;
    failure = {"recv", 0};
    bool received = udp_receive(&session, start_ms, &peak_cps, &failure);
    probe_echo_session_end(peer.is_ipv6);
    net_closesocket(session.sock);
    page_aligned_free(session.buffer);
    if (pooled)
        peak_cps = unpool_session(connection.flow);
    std::uint32_t elapsed_ms = session.last_arrival_ms - start_ms;
    if (received && !send_summary_line(session, elapsed_ms, peak_cps)) {
        failure = call_failed("send");
        received = false;
    }
    close_control(control, closing);
    Summary summary = summary_since(measured, session.count.bytes, elapsed_ms, peak_cps,
                                    SERVER_CLOSING_FORMAT);
    if (pooled)
        flow_thread_cpu(connection.flow, &summary);
    summary.label = &connection.label;
    report_session_end(summary, connection.number, udp_figures_of(session.count, session.stray),
                       session.last_arrival_ms, peer_text, pooled, received ? nullptr : &failure);
}
