// The client's latency probes: one socket, one sequence of probes and the
// round trip of each, sent and received by the caller for the idle ones and
// by a thread of their own under load, and the figures the reports take.
#include "client/latency_probe.h"

#include "client/connect.h"
#include "meter/latency.h"
#include "meter/report.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "run/socket_options.h"
#include "wire/probe.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

enum ProbeState : unsigned char {
    PROBE_OUT,
    PROBE_ANSWERED,
    PROBE_LOST,
};

struct ProbeSlot {
    std::uint64_t sent_us;  // on the stamp clock
    std::uint32_t sent_ms;  // the tick then
    double rtt_ms;          // once answered
    ProbeState state;
};

// One run's probes. The slots are the probing thread's alone (the caller's
// for the idle ones, before that thread starts); what an interval report
// takes is under the lock.
struct ProbeRun {
    NetSocket sock;
    std::uint32_t run_id;
    std::vector<ProbeSlot> slots;   // by sequence
    std::size_t oldest_out;         // no slot before it is out
    std::atomic<bool> stop;
    Thread* thread;
    ThreadLock* lock;
    // Under the lock: the interval so far, and each interval's load round trip.
    std::vector<double> interval_rtt_ms;
    std::int64_t interval_probes;
    std::int64_t interval_lost;
    std::vector<double> load_rtt_ms;
    // While data moved: from the earliest start to the latest end of the
    // summaries the run reported.
    bool summarized;
    std::uint32_t moving_from_ms;
    std::uint32_t moving_until_ms;
};

static ProbeRun* probes = nullptr;

// No idle probe was answered: noted before the probes under load begin, read
// by whichever thread says the client is connected.
static bool idle_unanswered = false;

// A run id no other client is likely to have chosen.
static std::uint32_t new_run_id()
{
    std::uint64_t mixed = fine_clock_us() ^ (static_cast<std::uint64_t>(tick_ms()) << 32) ^
                          reinterpret_cast<std::uintptr_t>(&mixed);
    mixed ^= mixed >> 33;
    mixed *= 0xC4CEB9FE1A85EC53ull;
    mixed ^= mixed >> 33;
    return static_cast<std::uint32_t>(mixed);
}

static bool loaded(std::size_t sequence)
{
    return sequence >= static_cast<std::size_t>(PROBE_IDLE_COUNT);
}

static void send_probe(ProbeRun* run)
{
    unsigned char bytes[PROBE_MIN_BYTES];
    ProbeSlot slot = {net_stamp_clock_us(), tick_ms(), 0.0, PROBE_OUT};
    probe_encode({run->run_id, static_cast<std::uint32_t>(run->slots.size()), slot.sent_us},
                 bytes);
    run->slots.push_back(slot);
    // Not tested: a probe the socket would not take is one that got no answer.
    net_send(run->sock, reinterpret_cast<const char*>(bytes), PROBE_MIN_BYTES);
    if (loaded(run->slots.size() - 1)) {
        thread_lock(run->lock);
        ++run->interval_probes;
        thread_unlock(run->lock);
    }
}

// Gives up on every probe out for longer than the limit at now_us, or on
// all of them with every one.
static void expire(ProbeRun* run, std::uint64_t now_us, bool every_one)
{
    std::int64_t lost = 0;
    for (; run->oldest_out < run->slots.size(); ++run->oldest_out) {
        ProbeSlot& slot = run->slots[run->oldest_out];
        if (slot.state != PROBE_OUT)
            continue;
        if (!every_one && now_us - slot.sent_us < PROBE_ANSWER_LIMIT_US)
            break;
        slot.state = PROBE_LOST;
        if (loaded(run->oldest_out))
            ++lost;
    }
    if (lost > 0) {
        thread_lock(run->lock);
        run->interval_lost += lost;
        thread_unlock(run->lock);
    }
}

// Takes every answer waiting: a probe of this run, out, answered within the limit.
static void take_answers(ProbeRun* run)
{
    for (;;) {
        unsigned char bytes[PROBE_MAX_BYTES];
        NetAddress from;
        std::uint16_t from_port;
        std::uint64_t arrived_us;
        int got = net_recv_stamped(run->sock, reinterpret_cast<char*>(bytes), sizeof bytes, &from,
                                   &from_port, &arrived_us);
        // An error (an ICMP refusal, say) is one answer fewer.
        if (got == NET_WOULD_BLOCK || got == NET_SOCKET_ERROR)
            return;
        Probe probe;
        if (!probe_decode(bytes, got, &probe) || probe.run != run->run_id ||
            probe.sequence >= run->slots.size())
            continue;
        ProbeSlot& slot = run->slots[probe.sequence];
        if (slot.state != PROBE_OUT || arrived_us < slot.sent_us ||
            arrived_us - slot.sent_us >= PROBE_ANSWER_LIMIT_US)
            continue;
        slot.state = PROBE_ANSWERED;
        slot.rtt_ms = static_cast<double>(arrived_us - slot.sent_us) / 1000.0;
        if (loaded(probe.sequence)) {
            thread_lock(run->lock);
            run->interval_rtt_ms.push_back(slot.rtt_ms);
            thread_unlock(run->lock);
        }
    }
}

static bool all_resolved(const ProbeRun* run)
{
    return run->oldest_out == run->slots.size();
}

// Probes every PROBE_EVERY_US while sending says so (never faster: a late
// probe moves the next one on), then waits until each has its answer or is
// given up on.
static void probe(ProbeRun* run, bool (*sending)(const ProbeRun* run))
{
    std::uint64_t next_us = fine_clock_us();
    for (;;) {
        bool more = sending(run);
        std::uint64_t now_us = fine_clock_us();
        if (more && now_us >= next_us) {
            send_probe(run);
            next_us = now_us - next_us < PROBE_EVERY_US ? next_us + PROBE_EVERY_US
                                                        : now_us + PROBE_EVERY_US;
        }
        expire(run, net_stamp_clock_us(), false);
        if (!more && all_resolved(run))
            return;
        std::uint64_t wait_us = more ? (next_us > now_us ? next_us - now_us : 0) : PROBE_EVERY_US;
        std::uint32_t wait_ms = static_cast<std::uint32_t>((wait_us + 999) / 1000);
        if (net_wait_readable(run->sock, wait_ms) == 1)
            take_answers(run);
    }
}

static bool sending_idle(const ProbeRun* run)
{
    return run->slots.size() < static_cast<std::size_t>(PROBE_IDLE_COUNT);
}

static bool sending_loaded(const ProbeRun* run)
{
    return !run->stop.load(std::memory_order_relaxed);
}

static void probe_under_load(void* argument)
{
    probe(static_cast<ProbeRun*>(argument), sending_loaded);
}

// The report's source: the interval's answers since the last, and the load's
// round trip in it (the median of its connections').
static void take_interval(const double* load_rtt_ms, int count, ProbeInterval* interval)
{
    std::vector<double> rtt_ms;
    thread_lock(probes->lock);
    rtt_ms.swap(probes->interval_rtt_ms);
    interval->probes = probes->interval_probes;
    interval->lost = probes->interval_lost;
    probes->interval_probes = 0;
    probes->interval_lost = 0;
    if (count > 0) {
        std::vector<double> load(load_rtt_ms, load_rtt_ms + count);
        latency_sort(load.data(), count);
        probes->load_rtt_ms.push_back(latency_percentile(load.data(), count, 0.5));
    }
    thread_unlock(probes->lock);
    latency_interval_figures(rtt_ms.data(), static_cast<std::int64_t>(rtt_ms.size()), interval);
}

// The report form of a run with -L, and the form it wraps.
static const ReportForm* plain_report = nullptr;
static ReportForm noting_report;

// The time a summary measured, that of the probes under load.
static void note_measured(ProbeRun* run, const Summary& summary)
{
    std::uint32_t end_ms = summary.end_ms != nullptr ? *summary.end_ms : tick_ms();
    thread_lock(run->lock);
    if (!run->summarized) {
        run->moving_from_ms = summary.start_ms;
        run->moving_until_ms = end_ms;
    } else {
        // Ticks wrap: earlier and later by their signed difference.
        if (static_cast<std::int32_t>(summary.start_ms - run->moving_from_ms) < 0)
            run->moving_from_ms = summary.start_ms;
        if (static_cast<std::int32_t>(end_ms - run->moving_until_ms) > 0)
            run->moving_until_ms = end_ms;
    }
    run->summarized = true;
    thread_unlock(run->lock);
}

static void note_summary(const Summary& summary)
{
    ProbeRun* run = probes;
    if (run != nullptr && run->thread != nullptr)
        note_measured(run, summary);
    plain_report->summary(summary);
}

const ReportForm* latency_report(const ReportForm* plain)
{
    plain_report = plain;
    noting_report = *plain;
    noting_report.summary = note_summary;
    return &noting_report;
}

// The probes' datagram socket, connected to the server's port; on failure
// NET_INVALID_SOCKET, with the failed call and its code in *failure.
static NetSocket probe_socket(const NetAddress& address, const RunConfig& config,
                              CallFailure* failure)
{
    NetSocket sock = net_udp_socket(address.is_ipv6);
    if (sock == NET_INVALID_SOCKET) {
        *failure = call_failed("socket");
        return sock;
    }
    socket_options_apply_datagrams(sock, address.is_ipv6, config);
    std::uint16_t port = net_htons(static_cast<std::uint16_t>(config.port));
    const char* failed = nullptr;
    if (config_binds(config) && net_udp_bind(sock, config.bind_address, 0) != 0)
        failed = "bind";
    else if (net_udp_connect(sock, address, port) != 0)
        failed = "connect";
    else if (net_set_nonblocking(sock) != 0)
        failed = "ioctl";
    if (failed != nullptr) {
        // Read before the close, which may change it.
        *failure = call_failed(failed);
        net_closesocket(sock);
        return NET_INVALID_SOCKET;
    }
    net_stamp_arrivals(sock);
    return sock;
}

// A run's probes given up: its socket closed, its memory freed.
static void discard(ProbeRun* run)
{
    net_closesocket(run->sock);
    if (run->lock != nullptr)
        thread_lock_free(run->lock);
    delete run;
}

bool latency_idle(const NetAddress& address, const RunConfig& config, RunOutcome* failure)
{
    // The last address's, which did not take the connection.
    if (probes != nullptr)
        discard(probes);
    probes = nullptr;
    ProbeRun* run = new (std::nothrow) ProbeRun;
    if (run == nullptr) {
        *failure = client_allocate_failed(static_cast<int>(sizeof(ProbeRun)));
        return false;
    }
    CallFailure failed;
    run->sock = probe_socket(address, config, &failed);
    if (run->sock == NET_INVALID_SOCKET) {
        *failure = run_call_failed(failed);
        delete run;
        return false;
    }
    run->run_id = new_run_id();
    run->slots.reserve(1024);
    run->oldest_out = 0;
    run->stop.store(false);
    run->thread = nullptr;
    run->interval_probes = 0;
    run->interval_lost = 0;
    run->summarized = false;
    run->lock = thread_lock_create();
    probe(run, sending_idle);
    probes = run;
    return true;
}

bool latency_start(RunOutcome* failure)
{
    ProbeRun* run = probes;
    idle_unanswered = true;
    for (const ProbeSlot& slot : run->slots)
        idle_unanswered = idle_unanswered && slot.state != PROBE_ANSWERED;
    meter_probe_source(take_interval);
    run->thread = run->lock != nullptr ? thread_start_joinable(probe_under_load, run) : nullptr;
    if (run->thread == nullptr) {
        meter_probe_source(nullptr);
        probes = nullptr;
        discard(run);
        *failure = run_failed("thread", NO_ERROR_CODE, "ERROR: Failed to start a thread.\n");
        return false;
    }
    return true;
}

void latency_hint_if_unanswered(int port)
{
    if (!idle_unanswered)
        return;
    char hint[160];
    std::snprintf(hint, sizeof hint,
                  "Latency probes get no answer (is UDP to port %d open, and is it a Ratewire "
                  "server?).\n",
                  port);
    report->hint(hint);
}

RunOutcome latency_finish(const RunOutcome& outcome)
{
    ProbeRun* run = probes;
    // A failed run's streams may still run, reading the report and the
    // probes' source, and the process is on its way out: all stay as they are.
    if (run == nullptr || outcome.failed)
        return outcome;
    run->stop.store(true);
    thread_join(run->thread);
    meter_probe_source(nullptr);
    net_closesocket(run->sock);
    expire(run, 0, true);
    LatencySummary summary;
    std::memset(&summary, 0, sizeof summary);
    std::vector<double> idle_ms;
    std::vector<double> loaded_ms;
    for (std::size_t i = 0; i < run->slots.size(); ++i) {
        const ProbeSlot& slot = run->slots[i];
        // Under load: sent in the time the run's summaries measured (all
        // after the idle ones, for a run that has none), not while it
        // connected or exchanged its summaries.
        bool moving = !run->summarized || (slot.sent_ms - run->moving_from_ms <=
                                           run->moving_until_ms - run->moving_from_ms);
        if (loaded(i) && !moving)
            continue;
        if (loaded(i)) {
            ++summary.probes;
            if (slot.state == PROBE_ANSWERED)
                loaded_ms.push_back(slot.rtt_ms);
            else
                ++summary.lost;
        } else if (slot.state == PROBE_ANSWERED) {
            idle_ms.push_back(slot.rtt_ms);
        }
    }
    summary.idle_answered = static_cast<std::int64_t>(idle_ms.size());
    latency_sort(idle_ms.data(), summary.idle_answered);
    summary.idle_p50_ms = latency_percentile(idle_ms.data(), summary.idle_answered, 0.5);
    summary.idle_min_ms = summary.idle_answered > 0 ? idle_ms[0] : 0.0;
    latency_loaded_figures(loaded_ms.data(), static_cast<std::int64_t>(loaded_ms.size()),
                           &summary);
    std::int64_t load_count = static_cast<std::int64_t>(run->load_rtt_ms.size());
    summary.load_rtt_known = load_count > 0;
    latency_sort(run->load_rtt_ms.data(), load_count);
    summary.load_rtt_p50_ms = latency_percentile(run->load_rtt_ms.data(), load_count, 0.5);
    probes = nullptr;
    thread_lock_free(run->lock);
    delete run;
    if (summary.idle_answered == 0 && summary.answered == 0)
        return run_failed("probe", NO_ERROR_CODE, "ERROR: No latency probe was answered.\n");
    report->latency(summary);
    return outcome;
}
