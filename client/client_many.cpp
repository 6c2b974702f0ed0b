#include "client/client_many.h"

#include "app/settings.h"
#include "meter/meter.h"
#include "meter/report.h"
#include "platform/console.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "move/both_ways.h"
#include "client/connect.h"
#include "run/closing_formats.h"
#include "move/one_way.h"
#include "move/sending.h"
#include "flows/pool.h"
#include "run/failure.h"
#include "client/datagram_flow.h"

#include <cstdio>
#include <vector>

namespace {
// One direction of the run, as its flows end.
struct RunWay {
    std::int64_t total_bytes;
    std::uint32_t longest_ms;      // from the first flow's start to the last one's end
    OptionalFigure retransmits;    // the flows' totals, added
    Omission omission;             // -O: the flows' bytes left out, until the first one's end of it
};

// With -u, the flows' datagrams at both ends, added as they end.
struct RunDatagrams {
    UdpFigures mine;               // this end's counts
    UdpFigures theirs;             // the server's
    std::int64_t their_bytes;
    std::uint32_t their_longest_ms;
    float their_highest_peak_cps;  // of the flows', the highest
};

// The run as its connections connect and end, under the pool's lock.
struct Run {
    bool all_connected;
    int flows_ended;
    MeasureStart start;            // the first connection's
    RunWay ways[2];                // sending, then receiving
    std::vector<Thread*> threads;  // each connection's, room made for all at the start
    RunDatagrams datagrams;
};

// What the connecting thread needs of the first connection.
struct Connecting {
    NetAddress address;
    char address_text[NET_ADDRESS_TEXT_SIZE];
};
}  // namespace

static Run run;
static Connecting connecting;

// Adds a flow's count to the run's.
static void add_figures(UdpFigures* sum, const UdpFigures& flow)
{
    sum->receiving = flow.receiving;
    sum->datagrams += flow.datagrams;
    sum->expected += flow.expected;
    sum->lost += flow.lost;
    sum->out_of_order += flow.out_of_order;
    sum->duplicates += flow.duplicates;
    sum->stray += flow.stray;
    if (flow.jitter_ms > sum->jitter_ms)
        sum->jitter_ms = flow.jitter_ms;
}

// Flows a connection carries: one, or with -d both ways.
static int flows_per_connection()
{
    return settings.both_ways ? 2 : 1;
}

static bool all_ended()
{
    return run.all_connected && run.flows_ended == settings.connections * flows_per_connection();
}

// The stream's transfer one way; *end_ms is where its measured time ends.
static std::int64_t transfer(Flow* stream, std::uint32_t* end_ms)
{
    FlowCount count = flow_count(stream);
    if (!stream->sending) {
        // One word for the run, from its first stream.
        if (stream->number == 1 && client_nothing_within(stream->sock, client_hint_ms())) {
            pool_lock();
            report->hint(NOTHING_RECEIVED_HINT);
            pool_unlock();
        }
        ReceiveResult received =
            receive_pieces(stream->sock, stream->buffer, settings.piece_bytes, &count);
        if (received.failed)
            exit_on_call_failure(received.failure);
        std::int64_t total_bytes = received.total_bytes;
        *end_ms = tick_ms();
        return total_bytes;
    }
    ClientSent sent = client_send_one_way(
        stream->sock, stream->buffer,
        send_plan(stream->buffer, settings.piece_bytes, {stream->budget, 0}, run_config.zero_copy),
        &count);
    if (sent.failed)
        exit_on_call_failure(sent.failure);
    *end_ms = sent.end_ms;
    return sent.total_bytes;
}

// A flow has ended at end_ms with total_bytes: its summary and its part of
// the run. Its socket is closed by now.
static void flow_ended(Flow* stream, std::int64_t total_bytes, std::uint32_t end_ms,
                       OptionalFigure retransmits, const UdpFigures* udp = nullptr)
{
    Summary summary = flow_summary(stream, total_bytes, end_ms,
                                     closing_format_of(stream->direction, CLIENT_CLOSING_FORMAT),
                                     retransmits);
    summary.direction = stream->direction;
    summary.end_ms = &end_ms;
    summary.udp = udp;
    RunWay& way = run.ways[stream->sending ? 0 : 1];
    Omission omission = stream->omission;
    bool first = stream->number == 1;
    // Freed before the flow counts as ended: the run may end right after.
    flow_free(stream);
    pool_lock();
    report->stream_summary(summary);
    way.total_bytes += total_bytes;
    if (end_ms - run.start.start_ms > way.longest_ms)
        way.longest_ms = end_ms - run.start.start_ms;
    way.retransmits.known = way.retransmits.known && retransmits.known;
    way.retransmits.value += retransmits.value;
    way.omission.bytes += omission.bytes;
    if (first)
        way.omission.until_ms = omission.until_ms;
    ++run.flows_ended;
    pool_changed();
    pool_unlock();
}

// With the lock held: the flow leaves the sampler, its kernel figures read.
static OptionalFigure flow_removed(Flow* stream)
{
    OptionalFigure retransmits;
    pool_remove(stream, &retransmits);
    return retransmits;
}

// A stream's thread, one way: the transfer, then its part of the run.
static void client_stream(void* argument)
{
    Flow* stream = static_cast<Flow*>(argument);
    flow_begin_on_thread(stream);
    std::uint32_t end_ms;
    std::int64_t total_bytes = transfer(stream, &end_ms);
    // The ending was ours: close as gracefully as the system does.
    net_set_reset_on_close(stream->sock, false);
    pool_lock();
    OptionalFigure retransmits = flow_removed(stream);
    pool_unlock();
    net_closesocket(stream->sock);
    flow_ended(stream, total_bytes, end_ms, retransmits);
}

// A connection's thread both ways (-d): its sending flow, whose partner is
// its receiving one.
static void client_both_ways(void* argument)
{
    Flow* sending = static_cast<Flow*>(argument);
    Flow* receiving = sending->partner;
    flow_begin_on_thread(sending);
    flow_begin_on_thread(receiving);
    BothWays flows = {sending->sock,
                      send_plan(sending->buffer, settings.piece_bytes, {sending->budget, 0},
                                run_config.zero_copy),
                      flow_count(sending), receiving->buffer, receiving->buffer_bytes,
                      flow_count(receiving)};
    BothWaysResult moved = move_both_ways(&flows, false, 0);
    if (moved.failed)
        exit_on_call_failure(moved.failure);
    net_set_reset_on_close(sending->sock, false);
    pool_lock();
    OptionalFigure sent_retransmits = flow_removed(sending);
    OptionalFigure received_retransmits = flow_removed(receiving);
    pool_unlock();
    net_closesocket(sending->sock);
    flow_ended(sending, moved.sent_bytes, moved.sent_end_ms, sent_retransmits);
    flow_ended(receiving, moved.received_bytes, moved.received_end_ms, received_retransmits);
}

// A -u flow's server is ready: its measurement, and the run's with its
// first, begin now.
static void udp_flow_ready(void* argument)
{
    Flow* stream = static_cast<Flow*>(argument);
    pool_lock();
    pool_restart(stream, stream->sending);
    if (stream->number == 1)
        run.start = stream->start;
    pool_unlock();
}

// A connection's thread with -u: its flow of datagrams, then its part of the
// run, the server's figures beside its own.
static void client_udp_flow(void* argument)
{
    Flow* stream = static_cast<Flow*>(argument);
    flow_begin_on_thread(stream);
    FlowCount count = flow_count(stream);
    UdpFlow flow;
    udp_flow_run(stream->sock, connecting.address, stream->number, &count, udp_flow_ready, stream,
                 &flow);
    pool_lock();
    OptionalFigure retransmits = flow_removed(stream);
    pool_unlock();
    net_closesocket(stream->sock);
    int number = stream->number;
    flow_ended(stream, flow.bytes, flow.end_ms, retransmits, &flow.figures);
    flow.peer.connection = number;
    flow.peer.udp = &flow.peer_figures;
    pool_lock();
    report_udp_peer(flow.peer, true);
    RunDatagrams& datagrams = run.datagrams;
    add_figures(&datagrams.mine, flow.figures);
    add_figures(&datagrams.theirs, flow.peer_figures);
    datagrams.their_bytes += flow.peer.total_bytes;
    if (flow.peer.elapsed_ms > datagrams.their_longest_ms)
        datagrams.their_longest_ms = flow.peer.elapsed_ms;
    if (flow.peer.peak_cps > datagrams.their_highest_peak_cps)
        datagrams.their_highest_peak_cps = flow.peer.peak_cps;
    pool_unlock();
}

static Flow* flow_or_exit(NetSocket sock, bool sending, int number)
{
    Flow* stream = flow_create(sock, sending, number, settings.piece_bytes);
    if (stream == nullptr)
        exit_on_error("allocate", NO_ERROR_CODE, "ERROR: Failed to allocate a buffer of %d bytes.\n",
                      settings.piece_bytes);
    return stream;
}

// Starts the thread of connection number, connected on sock; its time runs
// from now. A failure is fatal: the connections already running are reset
// as the process ends.
static void start_stream(NetSocket sock, int number)
{
    Flow* first = flow_or_exit(sock, !settings.reverse, number);
    SendBounds bounds = send_bounds(run_config.amount_bytes, run_config.duration_ms);
    first->budget =
        bounds.duration_ms > 0 ? NO_BUDGET : share_of(bounds.budget, number, settings.connections);
    first->duration_ms = settings.reverse ? client_receive_ms() : bounds.duration_ms;
    Flow* second = nullptr;
    if (settings.both_ways) {
        second = flow_or_exit(sock, false, number);
        if (!flow_resize_receive_buffer(second, both_ways_receive_bytes(settings.piece_bytes)))
            exit_on_error("allocate", NO_ERROR_CODE,
                          "ERROR: Failed to allocate a buffer of %d bytes.\n", second->buffer_bytes);
        first->direction = FLOW_SEND;
        second->direction = FLOW_RECEIVE;
        first->partner = second;
    }
    // Under the lock the new thread's messages wait for its connected line.
    pool_lock();
    void (*body)(void*) = settings.both_ways ? client_both_ways
                          : settings.udp     ? client_udp_flow
                                             : client_stream;
    Thread* thread = thread_start_joinable(body, first);
    if (thread == nullptr)
        exit_on_error("thread", NO_ERROR_CODE, "\nERROR: Failed to start a thread.\n");
    run.threads.push_back(thread);
    report->client_connected(connecting.address_text, settings.tcp_port, number);
    pool_add(first);
    if (second != nullptr)
        pool_add(second);
    if (number == 1)
        run.start = first->start;
    pool_unlock();
}

// The connecting thread: each further stream connects while those before it
// already send, so that a server of one connection at a time serves them in
// turn, and the sampler keeps every stream's time meanwhile.
static void connect_the_rest(void*)
{
    for (int number = 2; number <= settings.connections; ++number) {
        NetSocket sock = client_socket(connecting.address.is_ipv6);
        if (client_connect(sock, connecting.address, number) == NET_SOCKET_ERROR)
            exit_on_socket_error("connect", "\nERROR: Failed to connect() socket %d).\n");
        start_stream(sock, number);
    }
    pool_lock();
    report->client_all_connected();
    run.all_connected = true;
    pool_report_from_now();
    pool_changed();
    pool_unlock();
}

// The run's summary of one way, from the first connection's start to its
// last flow's end.
static void report_run_way(bool sending, FlowDirection direction)
{
    const RunWay& way = run.ways[sending ? 0 : 1];
    Summary summary = summary_since(run.start, way.total_bytes, way.longest_ms,
                                    pool_peak_cps(sending),
                                    closing_format_of(direction, CLIENT_CLOSING_FORMAT));
    summary.connection = 0;
    summary.connections = settings.connections;
    summary.direction = direction;
    summary.retransmits = way.retransmits;
    std::uint32_t end_ms = run.start.start_ms + way.longest_ms;
    summary.end_ms = &end_ms;
    summary_leave_out(&summary, way.omission);
    if (settings.udp)
        summary.udp = &run.datagrams.mine;
    pool_lock();
    report->summary(summary);
    pool_unlock();
}

// The servers' figures of a run of -u flows, added; its time the longest
// flow's, its peak the highest flow's.
static void report_run_peers()
{
    const RunDatagrams& datagrams = run.datagrams;
    MeasureStart none = {0, 0.0, 0.0};
    Summary peer = summary_since(none, datagrams.their_bytes, datagrams.their_longest_ms,
                                 datagrams.their_highest_peak_cps,
                                 settings.reverse ? SENT_CLOSING_FORMAT : RECEIVED_CLOSING_FORMAT);
    peer.cpu_user_s = 0.0;
    peer.cpu_system_s = 0.0;
    peer.connection = 0;
    peer.connections = settings.connections;
    peer.udp = &datagrams.theirs;
    peer.heading = "Server:";
    pool_lock();
    report_udp_peer(peer, false);
    pool_unlock();
}

void run_client_streams(NetSocket sock, const NetAddress& address, const char* address_text)
{
    for (RunWay& way : run.ways)
        way.retransmits.known = true;
    connecting.address = address;
    std::snprintf(connecting.address_text, sizeof connecting.address_text, "%s", address_text);
    if (settings.both_ways) {
        pool_lock();
        pool_both_ways();
        pool_unlock();
    }
    run.threads.reserve(static_cast<std::size_t>(settings.connections));
    start_stream(sock, 1);
    Thread* connecting_thread = thread_start_joinable(connect_the_rest, nullptr);
    if (connecting_thread == nullptr)
        exit_on_error("thread", NO_ERROR_CODE, "\nERROR: Failed to start a thread.\n");
    pool_run_sampler(all_ended);
    // The run ends with its one thread, as a run of one connection does.
    thread_join(connecting_thread);
    for (Thread* thread : run.threads)
        thread_join(thread);
    console_stop_writer();

    if (settings.both_ways) {
        report_run_way(true, FLOW_SEND);
        report_run_way(false, FLOW_RECEIVE);
        return;
    }
    report_run_way(!settings.reverse, FLOW_ONE_WAY);
    if (settings.udp)
        report_run_peers();
    if (settings.reverse)
        client_exit_if_nothing_received(run.ways[1].total_bytes);
}
