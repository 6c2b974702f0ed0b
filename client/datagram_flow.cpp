// The client's end of a -u flow: its datagram socket, the session's opening,
// the sending or receiving, and the server's summary of it.
#include "client/datagram_flow.h"

#include "meter/meter.h"
#include "meter/report.h"
#include "platform/memory.h"
#include "platform/tick.h"
#include "run/closing_formats.h"
#include "client/connect.h"
#include "wire/datagram.h"
#include "wire/probe.h"
#include "wire/hello.h"
#include "move/idle_limit.h"
#include "move/receiving.h"
#include "move/sending.h"
#include "run/socket_options.h"
#include "run/failure.h"
#include "move/datagrams.h"

#include <cstdio>
#include <cstring>

// How often the client sends its opening datagram while it waits (ms).
static const std::uint32_t OPENING_EVERY_MS = 100;

// A session id no other client is likely to have chosen.
static std::uint32_t new_session_id()
{
    std::uint64_t mixed = fine_clock_us() ^ (static_cast<std::uint64_t>(tick_ms()) << 32) ^
                          reinterpret_cast<std::uintptr_t>(&mixed);
    mixed ^= mixed >> 33;
    mixed *= 0xFF51AFD7ED558CCDull;
    mixed ^= mixed >> 33;
    // Never the probe's magic, so that the server tells the two apart.
    std::uint32_t id = static_cast<std::uint32_t>(mixed);
    return id == PROBE_MAGIC_WORD ? id ^ 1u : id;
}

static RunOutcome no_udp_answer()
{
    return run_failed("udp", NO_ERROR_CODE, "\nERROR: The server does not answer UDP requests.\n");
}

// The session's datagram socket, connected to the server's port;
// NET_INVALID_SOCKET, with the line in *failure, when it cannot be.
static NetSocket open_udp_socket(const NetAddress& address, const RunConfig& config,
                                 RunOutcome* failure)
{
    NetSocket sock = net_udp_socket(address.is_ipv6);
    if (sock == NET_INVALID_SOCKET) {
        *failure = run_socket_failed("socket", "ERROR: Failed to create socket %d).\n");
        return NET_INVALID_SOCKET;
    }
    socket_options_apply_datagrams(sock, address.is_ipv6, config);
    NetAddress any;
    std::memset(&any, 0, sizeof any);
    any.is_ipv6 = address.is_ipv6;
    if (net_udp_bind(sock, config_binds(config) ? config.bind_address : any, 0) == NET_SOCKET_ERROR) {
        *failure = run_socket_failed("bind", "\nERROR: Failed to bind() socket %d).\n");
        return NET_INVALID_SOCKET;
    }
    std::uint16_t port = net_htons(static_cast<std::uint16_t>(config.port));
    if (net_udp_connect(sock, address, port) == NET_SOCKET_ERROR) {
        *failure = run_socket_failed("connect", "\nERROR: Failed to connect() socket %d).\n");
        return NET_INVALID_SOCKET;
    }
    return sock;
}

static RunOutcome send_udp_hello(NetSocket control, NetSocket sock, std::uint32_t session,
                                 int number, const ClientPlan& plan)
{
    std::uint16_t port = 0;
    net_udp_local_port(sock, &port);
    unsigned char bytes[HELLO_UDP_BYTES];
    int length = plan_hello_encode(plan, number, session, net_ntohs(port), bytes);
    if (!control_send(control, reinterpret_cast<const char*>(bytes), length))
        return run_call_failed(call_failed("send"));
    return run_done();
}

// Sends opening datagrams, so that the server (and any NAT between) learns
// where the session's datagrams come from, until the server is ready.
static RunOutcome await_ready(NetSocket control, NetSocket sock, std::uint32_t session,
                              std::uint32_t wait_ms)
{
    unsigned char opening[DATAGRAM_HEADER_BYTES];
    datagram_encode({session, OPENING_SEQUENCE, 0}, opening);
    const std::uint32_t since_ms = tick_ms();
    for (;;) {
        std::uint32_t waited_ms = tick_ms() - since_ms;
        if (waited_ms >= wait_ms)
            return no_udp_answer();
        // Refused by the host (nothing listens on UDP there) is no answer either.
        net_send(sock, reinterpret_cast<const char*>(opening), DATAGRAM_HEADER_BYTES);
        int ready = net_wait_readable(control, OPENING_EVERY_MS);
        if (ready == NET_SOCKET_ERROR)
            return run_call_failed(call_failed(NET_WAIT_CALL));
        if (ready == 0)
            continue;
        char line[CONTROL_LINE_BYTES];
        if (control_read_line(control, line, wait_ms - waited_ms) <= 0 ||
            !control_ready_decode(line, session))
            return no_udp_answer();
        return run_done();
    }
}

// Whether what the server says of the session can be, beside what this end
// counted of it (own): of this session, and no more bytes than its datagrams
// of piece_bytes hold; as a receiver, no sequence this end did not send, and
// none lost or come once beyond those it saw; as a sender, no fewer
// datagrams than this end saw.
static bool peer_summary_possible(const SessionSummary& said, std::uint32_t session,
                                  int piece_bytes, const UdpFigures& own)
{
    if (said.session != session || (said.bytes + piece_bytes - 1) / piece_bytes > said.datagrams)
        return false;
    if (!said.receiving)
        return said.datagrams >= own.expected;
    return said.expected <= own.datagrams && said.lost <= said.expected &&
           said.datagrams - said.duplicates <= said.expected;
}

// The server's figures of the session, from its summary line: of what it
// received, or with -R of what it sent.
static bool read_peer_summary(const char* line, bool receiving, std::uint32_t session,
                              int piece_bytes, const UdpFigures& own, Summary* summary,
                              UdpFigures* figures)
{
    SessionSummary said;
    if (!control_summary_decode(line, receiving, &said) ||
        !peer_summary_possible(said, session, piece_bytes, own))
        return false;
    MeasureStart none = {0, 0.0, 0.0};
    *summary = summary_since(none, said.bytes, said.elapsed_ms,
                             static_cast<float>(said.peak_bytes_per_second),
                             said.receiving ? RECEIVED_CLOSING_FORMAT : SENT_CLOSING_FORMAT);
    summary->cpu_user_s = 0.0;
    summary->cpu_system_s = 0.0;
    *figures = {said.receiving, said.datagrams, said.expected, said.lost, said.out_of_order,
                said.duplicates, said.jitter_ms, said.stray};
    summary->udp = figures;
    summary->heading = "Server:";
    return true;
}

RunOutcome udp_peer_unread()
{
    return run_failed("udp", NO_ERROR_CODE, "\nERROR: The server's summary cannot be read.\n");
}

// The server's figures of a flow, from its summary line: of what it
// received, where the client sent (receiving). A line that does not read, or
// says what cannot be, leaves the flow without them: this end's figures
// still stand.
static RunOutcome read_peer(const char* line, bool receiving, std::uint32_t session,
                            int piece_bytes, UdpFlow* flow)
{
    flow->peer_read = read_peer_summary(line, receiving, session, piece_bytes, flow->figures,
                                        &flow->peer, &flow->peer_figures);
    return run_done();
}

// -u -R: receives the server's datagrams until it ends its side, or for
// the time asked (duration_ms, where above 0) and a second for its end: a
// server that sends on holds the client no longer, its summary unread.
static RunOutcome receive_from_server(NetSocket control, NetSocket sock, const NetAddress& address,
                                      std::uint32_t session, int number, int piece_bytes,
                                      std::uint32_t duration_ms,
                                      std::atomic<std::int64_t>* bytes, UdpFlow* flow)
{
    UdpReceiving receiving = udp_receiving_of(control, address, session, number);
    receiving.sock = sock;
    receiving.live = bytes == nullptr;
    receiving.shared_bytes = bytes;
    receiving.most_ms = duration_ms > 0 ? duration_ms + STREAM_END_WAIT_MS : 0;
    receiving.buffer = page_aligned_alloc(UDP_BUFFER_BYTES);
    if (receiving.buffer == nullptr)
        return client_allocate_failed(UDP_BUFFER_BYTES);
    net_set_nonblocking(sock);
    flow->start = measure_start();
    receiving.last_arrival_ms = flow->start.start_ms;
    CallFailure failure = {"recv", 0};
    bool received = udp_receive(&receiving, flow->start.start_ms, &flow->peak_cps, &failure);
    page_aligned_free(receiving.buffer);
    if (!received) {
        if (failure.code == NO_ERROR_CODE)
            return run_failed("recv", NO_ERROR_CODE,
                              "\nERROR: Nothing from the server for %u seconds.\n",
                              IDLE_LIMIT_MS / 1000);
        return run_call_failed(failure);
    }
    flow->bytes = receiving.count.bytes;
    flow->end_ms = receiving.last_arrival_ms;
    flow->figures = udp_figures_of(receiving.count, receiving.stray);
    return read_peer(receiving.said, false, session, piece_bytes, flow);
}

// Sends the flow's datagrams, its share of -m or for -t, then ends its side
// and reads the server's summary.
static RunOutcome send_to_server(NetSocket control, NetSocket sock, std::uint32_t session,
                                 int number, const ClientPlan& plan, FlowCount* count,
                                 UdpFlow* flow)
{
    std::size_t batch_bytes = udp_batch_bytes(plan.piece_bytes);
    char* buffer = page_aligned_alloc(batch_bytes);
    if (buffer == nullptr)
        return client_allocate_failed(static_cast<int>(batch_bytes));
    std::memset(buffer, 0, batch_bytes);
    SendBounds bounds = plan_flow_bounds(plan, number);
    flow->start = measure_start();
    DatagramsSent sent =
        udp_send_datagrams(sock, NET_INVALID_SOCKET, buffer, plan.piece_bytes, session,
                           plan.bits_per_second, bounds.budget, bounds.duration_ms,
                           count == nullptr, count);
    page_aligned_free(buffer);
    if (sent.end == DATAGRAMS_FAILED)
        return run_call_failed(sent.failure);
    flow->bytes = sent.bytes;
    flow->end_ms = tick_ms();
    flow->figures = {false, sent.datagrams, sent.datagrams, 0, 0, 0, 0.0, 0};
    // The end of the sending, for the server to drain and answer.
    net_shutdown_send(control);
    char line[CONTROL_LINE_BYTES];
    // No whole line before the server's end reads as a summary that cannot be read.
    if (control_read_line(control, line, CONTROL_LINE_WAIT_MS) == -1)
        return run_call_failed(call_failed("recv"));
    return read_peer(line, true, session, plan.piece_bytes, flow);
}

RunOutcome udp_flow_run(NetSocket control, const NetAddress& address, int number,
                        const ClientPlan& plan, const RunConfig& config, FlowCount* count,
                        void (*ready)(void* context), void* context, UdpFlow* flow)
{
    RunOutcome outcome;
    NetSocket sock = open_udp_socket(address, config, &outcome);
    if (sock == NET_INVALID_SOCKET)
        return outcome;
    std::uint32_t session = new_session_id();
    outcome = send_udp_hello(control, sock, session, number, plan);
    if (outcome.failed)
        return outcome;
    // The first flow tells a server that does not answer; a later one may
    // wait for a server of one at a time to come to it.
    outcome = await_ready(control, sock, session, number == 1 ? UDP_OPENING_WAIT_MS : IDLE_LIMIT_MS);
    if (outcome.failed)
        return outcome;
    if (ready != nullptr)
        ready(context);
    flow->peak_cps = 0.0f;
    if (plan.way == CLIENT_RECEIVES)
        outcome = receive_from_server(control, sock, address, session, number, plan.piece_bytes,
                                      plan.duration_ms,
                                      count != nullptr ? count->bytes : nullptr, flow);
    else
        outcome = send_to_server(control, sock, session, number, plan, count, flow);
    if (outcome.failed)
        return outcome;
    net_closesocket(sock);
    net_set_reset_on_close(control, false);
    return run_done();
}

void report_udp_peer(Summary peer, bool of_a_stream)
{
    // The server's time, from its start as zero.
    std::uint32_t peer_end_ms = peer.elapsed_ms;
    peer.start_ms = 0;
    peer.end_ms = &peer_end_ms;
    if (of_a_stream)
        report->stream_peer_summary(peer);
    else
        report->peer_summary(peer);
}

RunOutcome run_udp_client(NetSocket control, const NetAddress& address, const ClientPlan& plan,
                          const RunConfig& config)
{
    bool receiving = plan.way == CLIENT_RECEIVES;
    if (!receiving)
        meter_start();
    UdpFlow flow;
    RunOutcome outcome = udp_flow_run(control, address, 1, plan, config, nullptr, nullptr, nullptr,
                                      &flow);
    if (outcome.failed)
        return outcome;
    net_closesocket(control);
    // A sending client's summary is the meter's, whose peak it is.
    Summary summary = receiving
                          ? summary_since(flow.start, flow.bytes, flow.end_ms - flow.start.start_ms,
                                          flow.peak_cps, CLIENT_CLOSING_FORMAT)
                          : meter_summary(flow.bytes, CLIENT_CLOSING_FORMAT, &flow.end_ms);
    summary.udp = &flow.figures;
    summary.end_ms = &flow.end_ms;
    report->summary(summary);
    if (!flow.peer_read)
        return udp_peer_unread();
    flow.peer.udp = &flow.peer_figures;
    report_udp_peer(flow.peer, false);
    return receiving ? client_received_outcome(flow.bytes) : run_done();
}
