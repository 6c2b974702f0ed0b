// A client's run of many streams, or both ways: a thread per connection, one
// that connects the rest, the sampler on the caller's, the run's summary.
#include "client/client_many.h"

#include "client/connect.h"
#include "client/datagram_flow.h"
#include "client/latency_probe.h"
#include "flows/pool.h"
#include "meter/meter.h"
#include "meter/report.h"
#include "move/both_ways.h"
#include "move/one_way.h"
#include "move/sending.h"
#include "platform/console.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "run/closing_formats.h"
#include "wire/hello.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
// One direction of the run, as its flows end.
struct RunWay {
    std::int64_t total_bytes;
    std::uint32_t longest_ms;      // from the first flow's start to the last one's end
    OptionalFigure retransmits;    // the flows' totals, added
    RoundTrips round_trips;        // the sending flows' samples, all together
    Omission omission;             // -O: the flows' bytes left out, until the first one's end of it
};

// With -u, the flows' datagrams at both ends, added as they end.
struct RunDatagrams {
    UdpFigures mine;               // this end's counts
    UdpFigures theirs;             // the server's
    std::int64_t their_bytes;
    std::uint32_t their_end_ms;    // the latest of the server's flows' ends, from the run's start
    float their_highest_peak_cps;  // of the flows', the highest
};

// A stream connected before the streams begin.
struct Connected {
    NetSocket sock;
    int number;
    std::uint32_t connected_ms;
};

// The run. Its plan, configuration and address are set before the first
// thread starts and only read after: the run's own copies, since a failure
// returns while threads still run. The rest changes under the pool's lock,
// as the connections connect and end.
struct Run {
    ClientPlan plan;
    RunConfig config;
    NetAddress address;            // the first connection's, every other's too
    char address_text[NET_ADDRESS_TEXT_SIZE];
    bool all_connected;
    int flows_ended;
    bool failed;                   // a thread failed: the run ends with the first failure
    RunOutcome failure;
    MeasureStart start;            // the first connection's
    RunWay ways[2];                // sending, then receiving
    std::vector<Thread*> threads;  // each connection's, room made for all at the start
    RunDatagrams datagrams;
    // The streams begin together once all are connected, or once a connect
    // has been pending for START_WAIT_MS; until then the connected wait.
    int connected;
    bool released;
    std::vector<Connected> waiting;
    std::vector<char> opened;      // by stream number: its hello sent while it waited
    bool served_in_turn;           // the server took a stream only once another had ended
};

// What a flow moved: its bytes, and where its measured time ends.
struct Moved {
    Flow* flow;
    std::int64_t total_bytes;
    std::uint32_t end_ms;
    bool never_ended;  // a source still sending past the time and its wait: reset it
};
}  // namespace

static Run run;

// How long the connected streams wait for one whose connect is pending
// before they begin without it (ms): time for a lost SYN's first retry.
static const std::uint32_t START_WAIT_MS = 2000;
// A connected stream's hello waits no longer than this for the others: a
// server started with -R takes a stream without one for a plain client's.
static const std::uint32_t HELLO_HOLD_MS = HELLO_WAIT_MS * 4 / 5;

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
    return run.plan.way == CLIENT_BOTH_WAYS ? 2 : 1;
}

// With the lock held, as the sampler asks: every flow has ended, or one
// thread has failed.
static bool run_over()
{
    return run.failed ||
           (run.all_connected && run.flows_ended == run.plan.streams * flows_per_connection());
}

// A thread's failure: the run keeps the first, and the sampler, woken, ends
// the run with it. The failed connection prints no summary and leaves its
// socket for the process's end, which resets it.
// With the lock held: the run has failed, the first failure its outcome.
static void fail_locked(const RunOutcome& failure)
{
    if (!run.failed) {
        run.failed = true;
        run.failure = failure;
    }
    pool_changed();
}

static void run_fail(const RunOutcome& failure)
{
    pool_lock();
    fail_locked(failure);
    pool_unlock();
}

static RunOutcome thread_failed()
{
    return run_failed("thread", NO_ERROR_CODE, "\nERROR: Failed to start a thread.\n");
}

// A stream's flow one way, sent or received as the plan says, into *moved.
static RunOutcome stream_move_one_way(Flow* stream, const ClientPlan& plan,
                                      const RunConfig& config, Moved* moved)
{
    moved->flow = stream;
    FlowCount count = flow_count(stream);
    if (!stream->sending) {
        // One word for the run, from its first stream.
        if (stream->number == 1) {
            bool nothing = false;
            RunOutcome failure;
            if (!client_nothing_within(stream->sock, plan.hint_ms, &nothing, &failure))
                return failure;
            if (nothing) {
                pool_lock();
                report->hint(NOTHING_RECEIVED_HINT);
                pool_unlock();
            }
        }
        ReceiveResult received =
            receive_pieces(stream->sock, stream->buffer, plan.piece_bytes, &count);
        if (received.failed)
            return run_call_failed(received.failure);
        moved->total_bytes = received.total_bytes;
        moved->end_ms = tick_ms();
        if (plan.duration_ms == 0 || received.peer_closed)
            return run_done();
        // The time is up: as with one connection, what comes before the
        // sender's close counts; a source that never ends is reset.
        ReceiveResult rest =
            receive_until_close(stream->sock, stream->buffer, plan.piece_bytes, STREAM_END_WAIT_MS);
        if (rest.failed)
            return run_call_failed(rest.failure);
        moved->never_ended = !rest.peer_closed;
        if (rest.peer_closed) {
            moved->total_bytes += rest.total_bytes;
            moved->end_ms = tick_ms();
        }
        return run_done();
    }
    ClientSent sent = client_send_one_way(
        stream->sock, stream->buffer,
        send_plan(stream->buffer, plan.piece_bytes, {stream->budget, 0}, config.zero_copy),
        &count);
    if (sent.failed)
        return run_call_failed(sent.failure);
    moved->total_bytes = sent.total_bytes;
    moved->end_ms = sent.end_ms;
    return run_done();
}

// A flow has ended at end_ms with total_bytes: its summary and its part of
// the run. Its socket is closed by now.
static void flow_ended(Flow* stream, std::int64_t total_bytes, std::uint32_t end_ms,
                       OptionalFigure retransmits, const UdpFigures* udp)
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
    round_trips_join(&way.round_trips, summary.round_trips);
    way.omission.bytes += omission.bytes;
    if (first)
        way.omission.until_ms = omission.until_ms;
    ++run.flows_ended;
    pool_changed();
    pool_unlock();
}

// A connection's ending once its flows (one, or both ways two) have moved:
// the sampler forgets them, their kernel figures read a last time, the
// socket closes as gracefully as the system does, and then each flow's
// summary and part of the run, the first flow's first.
static void connection_end(const Moved* moved, int flows, const UdpFigures* udp)
{
    NetSocket sock = moved[0].flow->sock;
    // The ending was ours, a reset only for a source that would not end.
    net_set_reset_on_close(sock, moved[0].never_ended);
    OptionalFigure retransmits[2];
    pool_lock();
    for (int i = 0; i < flows; ++i) {
        if (pool_stalled_beside(moved[i].flow, moved[i].total_bytes))
            run.served_in_turn = true;
    }
    for (int i = 0; i < flows; ++i)
        pool_remove(moved[i].flow, &retransmits[i]);
    pool_unlock();
    net_closesocket(sock);
    for (int i = 0; i < flows; ++i)
        flow_ended(moved[i].flow, moved[i].total_bytes, moved[i].end_ms, retransmits[i], udp);
}

// On its own thread, as the streams begin: the connection's opening, so
// that a server asked to send times itself from the run's start, not from
// its connect. False, the run failed, when the hello could not be sent.
static bool stream_open(const Flow* stream)
{
    RunOutcome failure;
    if (run.opened[static_cast<std::size_t>(stream->number)] != 0 ||
        client_open(stream->sock, stream->number, run.plan, &failure))
        return true;
    run_fail(failure);
    return false;
}

// A connection's thread one way: its flow, then its ending.
static void stream_thread_one_way(void* argument)
{
    Flow* stream = static_cast<Flow*>(argument);
    flow_begin_on_thread(stream);
    if (!stream_open(stream))
        return;
    Moved moved = {stream, 0, 0, false};
    RunOutcome outcome = stream_move_one_way(stream, run.plan, run.config, &moved);
    if (outcome.failed) {
        run_fail(outcome);
        return;
    }
    connection_end(&moved, 1, nullptr);
}

// A connection's thread both ways (-d): its sending flow, whose partner is
// its receiving one, moved at once, then its ending.
static void stream_thread_both_ways(void* argument)
{
    Flow* sending = static_cast<Flow*>(argument);
    Flow* receiving = sending->partner;
    flow_begin_on_thread(sending);
    flow_begin_on_thread(receiving);
    if (!stream_open(sending))
        return;
    BothWays flows = {sending->sock,
                      send_plan(sending->buffer, run.plan.piece_bytes, {sending->budget, 0},
                                run.config.zero_copy),
                      flow_count(sending), receiving->buffer, receiving->buffer_bytes,
                      flow_count(receiving)};
    BothWaysResult result = move_both_ways(&flows, false, 0);
    if (result.failed) {
        run_fail(run_call_failed(result.failure));
        return;
    }
    Moved moved[2] = {{sending, result.sent_bytes, result.sent_end_ms, false},
                      {receiving, result.received_bytes, result.received_end_ms, false}};
    connection_end(moved, 2, nullptr);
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

// A connection's thread with -u: its flow of datagrams, its ending, then the
// server's figures beside its own.
static void stream_thread_datagrams(void* argument)
{
    Flow* stream = static_cast<Flow*>(argument);
    flow_begin_on_thread(stream);
    if (!stream_open(stream))
        return;
    FlowCount count = flow_count(stream);
    UdpFlow flow;
    RunOutcome outcome = udp_flow_run(stream->sock, run.address, stream->number, run.plan,
                                      run.config, &count, udp_flow_ready, stream, &flow);
    if (outcome.failed) {
        run_fail(outcome);
        return;
    }
    // Failed before it counts as ended, so that the run cannot end meanwhile
    // as one that went well.
    if (!flow.peer_read) {
        run_fail(udp_peer_unread());
        return;
    }
    int number = stream->number;
    Moved moved = {stream, flow.bytes, flow.end_ms, false};
    connection_end(&moved, 1, &flow.figures);
    flow.peer.connection = number;
    flow.peer.udp = &flow.peer_figures;
    pool_lock();
    report_udp_peer(flow.peer, true);
    RunDatagrams& datagrams = run.datagrams;
    add_figures(&datagrams.mine, flow.figures);
    add_figures(&datagrams.theirs, flow.peer_figures);
    datagrams.their_bytes += flow.peer.total_bytes;
    // The server's time of a flow, from when this end found it ready: flows
    // a server of one took in turn span the sum of theirs.
    std::int32_t began_ms = static_cast<std::int32_t>(flow.start.start_ms - run.start.start_ms);
    std::uint32_t their_end_ms = static_cast<std::uint32_t>(began_ms > 0 ? began_ms : 0) +
                                 flow.peer.elapsed_ms;
    if (their_end_ms > datagrams.their_end_ms)
        datagrams.their_end_ms = their_end_ms;
    if (flow.peer.peak_cps > datagrams.their_highest_peak_cps)
        datagrams.their_highest_peak_cps = flow.peer.peak_cps;
    pool_unlock();
}

// With the lock held: starts the thread of connection number, connected on
// sock, into flows (one, or both ways two; the rest nullptr). The thread
// waits for the lock, under which the caller adds its flows to the pool.
// On a failure no thread has started for it.
static RunOutcome start_stream(NetSocket sock, int number, Flow* flows[2])
{
    const ClientPlan& plan = run.plan;
    flows[0] = nullptr;
    flows[1] = nullptr;
    Flow* first = flow_create(sock, plan.way != CLIENT_RECEIVES, number, plan.piece_bytes);
    if (first == nullptr)
        return client_allocate_failed(plan.piece_bytes);
    first->data_on_sock = !plan.datagrams;
    SendBounds bounds = plan_flow_bounds(plan, number);
    first->budget = bounds.budget;
    first->duration_ms = plan.way == CLIENT_RECEIVES ? plan.duration_ms : bounds.duration_ms;
    Flow* second = nullptr;
    if (plan.way == CLIENT_BOTH_WAYS) {
        second = flow_create(sock, false, number, plan.piece_bytes);
        if (second == nullptr)
            return client_allocate_failed(plan.piece_bytes);
        if (!flow_resize_receive_buffer(second, both_ways_receive_bytes(plan.piece_bytes)))
            return client_allocate_failed(second->buffer_bytes);
        first->direction = FLOW_SEND;
        second->direction = FLOW_RECEIVE;
        first->partner = second;
    }
    void (*body)(void*) = plan.way == CLIENT_BOTH_WAYS ? stream_thread_both_ways
                          : plan.datagrams             ? stream_thread_datagrams
                                                       : stream_thread_one_way;
    Thread* thread = thread_start_joinable(body, first);
    if (thread == nullptr)
        return thread_failed();
    run.threads.push_back(thread);
    flows[0] = first;
    flows[1] = second;
    return run_done();
}

static void add_stream_at(Flow* flows[2], const MeasureStart& start)
{
    for (int i = 0; i < 2 && flows[i] != nullptr; ++i)
        pool_add_at(flows[i], start);
}

// With the lock held: stream number is connected on sock. Before the
// streams begin it waits for them; after, it begins now, on its own.
static RunOutcome stream_connected(NetSocket sock, int number)
{
    report->client_connected(run.address_text, run.config.port, number);
    // A server of many takes every stream at once; one that takes a
    // stream only after another has ended serves them in turn.
    if (run.flows_ended > 0)
        run.served_in_turn = true;
    ++run.connected;
    pool_changed();
    if (!run.released) {
        run.waiting.push_back({sock, number, tick_ms()});
        return run_done();
    }
    Flow* flows[2];
    RunOutcome started = start_stream(sock, number, flows);
    if (started.failed)
        return started;
    add_stream_at(flows, measure_start());
    return run_done();
}

// With the lock held: every stream connected so far begins at one instant,
// taken once all their threads wait for the lock, the run's start.
static RunOutcome release_streams()
{
    run.released = true;
    std::vector<Flow*> flows;
    flows.reserve(2 * run.waiting.size());
    for (const Connected& stream : run.waiting) {
        Flow* started[2];
        RunOutcome outcome = start_stream(stream.sock, stream.number, started);
        if (outcome.failed) {
            // So that the streams begun and the connecting thread stop too.
            fail_locked(outcome);
            return outcome;
        }
        for (Flow* flow : started) {
            if (flow != nullptr)
                flows.push_back(flow);
        }
    }
    run.waiting.clear();
    run.start = measure_start();
    for (Flow* flow : flows)
        pool_add_at(flow, run.start);
    return run_done();
}

// With the lock held: sends the hello of each waiting stream that has
// waited HELLO_HOLD_MS since its connect. Returns how long until the next
// has (ms), START_WAIT_MS when none is to; 0 when a send failed (the run
// then failed).
static std::uint32_t open_held_streams()
{
    std::uint32_t next_ms = START_WAIT_MS;
    for (const Connected& stream : run.waiting) {
        char& opened = run.opened[static_cast<std::size_t>(stream.number)];
        if (opened != 0)
            continue;
        std::uint32_t held_ms = tick_ms() - stream.connected_ms;
        if (held_ms < HELLO_HOLD_MS) {
            next_ms = std::min(next_ms, HELLO_HOLD_MS - held_ms);
            continue;
        }
        RunOutcome failure;
        if (!client_open(stream.sock, stream.number, run.plan, &failure)) {
            fail_locked(failure);
            return 0;
        }
        opened = 1;
    }
    return next_ms;
}

// With the lock held: waits until every stream is connected, one has
// failed, or the next connect has been pending for START_WAIT_MS.
static void await_connections()
{
    int seen = run.connected;
    std::uint32_t since_ms = tick_ms();
    while (!run.failed && run.connected < run.plan.streams) {
        std::uint32_t waited_ms = tick_ms() - since_ms;
        if (waited_ms >= START_WAIT_MS)
            return;
        std::uint32_t hold_ms = run.plan.hello ? open_held_streams() : START_WAIT_MS;
        if (run.failed)
            return;
        pool_wait(std::min(START_WAIT_MS - waited_ms, hold_ms));
        if (run.connected != seen) {
            seen = run.connected;
            since_ms = tick_ms();
        }
    }
}

// Connects stream number; connected, it waits for the others or begins.
static RunOutcome connect_stream(int number)
{
    RunOutcome failure;
    NetSocket sock = client_socket(run.address.is_ipv6, run.config, &failure);
    if (sock == NET_INVALID_SOCKET)
        return failure;
    bool not_connected = false;
    if (!client_connect(sock, run.address, run.config, &failure, &not_connected))
        return failure;
    pool_lock();
    RunOutcome outcome = stream_connected(sock, number);
    pool_unlock();
    return outcome;
}

// The connecting thread: each further stream in turn, while the caller
// waits to begin them together, or after (a connect that was long pending)
// while those before it already move.
static void connect_the_rest(void*)
{
    for (int number = 2; number <= run.plan.streams; ++number) {
        RunOutcome outcome = connect_stream(number);
        if (outcome.failed) {
            run_fail(outcome);
            return;
        }
    }
    pool_lock();
    report->client_all_connected();
    latency_hint_if_unanswered(run.config.port);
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
                                    pool_peak_cps(direction),
                                    closing_format_of(direction, CLIENT_CLOSING_FORMAT));
    summary.connection = 0;
    summary.connections = run.plan.streams;
    summary.direction = direction;
    summary.retransmits = way.retransmits;
    summary.round_trips = way.round_trips;
    std::uint32_t end_ms = run.start.start_ms + way.longest_ms;
    summary.end_ms = &end_ms;
    summary_leave_out(&summary, way.omission);
    if (run.plan.datagrams)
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
    Summary peer = summary_since(none, datagrams.their_bytes, datagrams.their_end_ms,
                                 datagrams.their_highest_peak_cps,
                                 run.plan.way == CLIENT_RECEIVES ? SENT_CLOSING_FORMAT : RECEIVED_CLOSING_FORMAT);
    peer.cpu_user_s = 0.0;
    peer.cpu_system_s = 0.0;
    peer.connection = 0;
    peer.connections = run.plan.streams;
    peer.udp = &datagrams.theirs;
    peer.heading = "Server:";
    pool_lock();
    report_udp_peer(peer, false);
    pool_unlock();
}

// After the run's figures: its streams were served together, or it fails.
static RunOutcome served_outcome()
{
    // Sessions of datagrams keep their own pace: served in turn, each
    // one's figures are still its own.
    if (!run.served_in_turn || run.plan.datagrams)
        return run_done();
    return run_failed("served", NO_ERROR_CODE,
                      "\nERROR: The server served these streams one after another; start it "
                      "with -N%d to serve them at once.\n",
                      run.plan.streams);
}

RunOutcome run_client_streams(NetSocket sock, const NetAddress& address, const char* address_text,
                              const ClientPlan& plan, const RunConfig& config)
{
    run.plan = plan;
    run.config = config;
    run.address = address;
    std::snprintf(run.address_text, sizeof run.address_text, "%s", address_text);
    for (RunWay& way : run.ways)
        way.retransmits.known = true;
    run.threads.reserve(static_cast<std::size_t>(plan.streams));
    run.waiting.reserve(static_cast<std::size_t>(plan.streams));
    run.opened.assign(static_cast<std::size_t>(plan.streams) + 1, 0);
    pool_lock();
    RunOutcome started = stream_connected(sock, 1);
    pool_unlock();
    if (started.failed)
        return started;
    Thread* connecting_thread = thread_start_joinable(connect_the_rest, nullptr);
    if (connecting_thread == nullptr)
        return thread_failed();
    pool_lock();
    await_connections();
    started = run.failed ? run_done() : release_streams();
    pool_unlock();
    if (started.failed)
        return started;
    pool_run_sampler(run_over);
    pool_lock();
    RunOutcome failure = run.failed ? run.failure : run_done();
    pool_unlock();
    // Threads still running are left to the process's end, which resets
    // their connections.
    if (failure.failed)
        return failure;
    // The run ends with its one thread, as a run of one connection does.
    thread_join(connecting_thread);
    for (Thread* thread : run.threads)
        thread_join(thread);
    console_stop_writer();

    if (plan.way == CLIENT_BOTH_WAYS) {
        report_run_way(true, FLOW_SEND);
        report_run_way(false, FLOW_RECEIVE);
    } else {
        report_run_way(plan.way == CLIENT_SENDS, FLOW_ONE_WAY);
        if (plan.datagrams)
            report_run_peers();
    }
    // A run that asked to receive and got nothing fails, whatever it sent:
    // both ways, the server did not answer its hello (a plain sink).
    if (plan.way != CLIENT_SENDS && run.ways[1].total_bytes == 0)
        return client_received_outcome(0);
    return served_outcome();
}
