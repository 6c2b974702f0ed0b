#include "flows/pool.h"

#include "meter/meter.h"
#include "platform/console.h"
#include "platform/cpu_time.h"
#include "platform/thread.h"
#include "platform/tick.h"

#include <vector>

namespace {
struct Pool {
    ThreadLock* lock;
    ThreadSignal* changed;            // a stream came or went; the sampler waits on it
    std::vector<Flow*> streams;     // those the sampler samples
    bool reporting;                   // the sampler reports what it samples
    std::uint32_t busy_since_ms;      // when the pool last stopped being empty
    std::uint32_t sampled_ms;         // tick of the last sample, or busy_since_ms
    std::uint32_t due_ms;             // the next sample is due this long after sampled_ms
    bool client_end;                  // the client's pool, not a server's
    bool both_ways;                   // a sum each way, since a connection both ways came
    float peak_cps[2];                // the highest sum sampled, each way (bytes per second)
};
}  // namespace

static Pool pool;

void flow_begin_on_thread(Flow* stream)
{
    // The thread's starter holds the lock until it has added the stream to
    // the pool: from here on its measurement's start may be read.
    pool_lock();
    pool_unlock();
    thread_cpu_seconds(&stream->thread_cpu_user_s, &stream->thread_cpu_system_s);
}

bool pool_start(bool client_end)
{
    pool.lock = thread_lock_create();
    pool.changed = thread_signal_create();
    if (pool.lock == nullptr || pool.changed == nullptr || !console_start_writer())
        return false;
    // The client's live line waits for the line that says all are connected.
    pool.reporting = !client_end;
    pool.client_end = client_end;
    return true;
}

void pool_lock()
{
    thread_lock(pool.lock);
}

void pool_unlock()
{
    thread_unlock(pool.lock);
}

void pool_report_from_now()
{
    pool.reporting = true;
}

// A flow that moved nothing for this long (ms)...
static const std::uint32_t STALL_MS = 1000;
// ...while one that ran this long (ms)...
static const std::uint32_t STALL_BESIDE_MS = 2000;
// ...moved at least this many times its bytes was not served beside it
// (a stalled stream holds its socket buffers' worth: on a slow sender, such
// as the Windows program under Wine, a few seconds move only nine times it).
static const std::int64_t STALL_RATIO = 4;

// With the lock held: the stream's measurement begins at start.
static void measure_from(Flow* stream, const MeasureStart& start)
{
    stream->start = start;
    stream->sampled_ms = stream->start.start_ms;
    stream->sampled_bytes = stream->bytes.load(std::memory_order_relaxed);
    stream->peak_cps = 0.0f;
    stream->omission = omission_none(stream->start.start_ms);
    stream->watched_bytes = stream->sampled_bytes;
    stream->moved_ms = stream->start.start_ms;
    if (stream->data_on_sock)
        tcp_watch_start(&stream->tcp, stream->sock, stream->sending);
    else
        tcp_watch_none(&stream->tcp);
}

static void measure_from_now(Flow* stream)
{
    measure_from(stream, measure_start());
}

void pool_restart(Flow* stream, bool sending)
{
    stream->sending = sending;
    stream->stop.store(false, std::memory_order_relaxed);
    measure_from_now(stream);
}

void pool_add(Flow* stream)
{
    pool_add_at(stream, measure_start());
}

void pool_add_at(Flow* stream, const MeasureStart& start)
{
    measure_from(stream, start);
    std::uint32_t now = stream->start.start_ms;
    if (pool.streams.empty()) {
        pool.busy_since_ms = now;
        pool.sampled_ms = now;
        pool.due_ms = meter_report_interval_ms();
    }
    pool.streams.push_back(stream);
    thread_signal_raise(pool.changed);
}

void pool_add_datagrams(Flow* stream, bool sending)
{
    stream->sending = sending;
    stream->data_on_sock = false;
    stream->duration_ms = 0;  // the session keeps its own time
    stream->stop.store(false, std::memory_order_relaxed);
    stream->bytes.store(0, std::memory_order_relaxed);
    pool_add(stream);
}

void pool_remove(Flow* stream, OptionalFigure* retransmits)
{
    tcp_watch_last_look(&stream->tcp);
    *retransmits = stream->tcp.retransmits;
    for (std::size_t i = 0; i < pool.streams.size(); ++i) {
        if (pool.streams[i] == stream) {
            pool.streams.erase(pool.streams.begin() + static_cast<long>(i));
            break;
        }
    }
    if (pool.streams.empty())
        pool.both_ways = false;
    thread_signal_raise(pool.changed);
}

void pool_wait(std::uint32_t limit_ms)
{
    thread_signal_wait(pool.changed, pool.lock, limit_ms);
}

// Notes, at every look of the sampler (reporting or not), when each flow
// last moved before its time was up: what a timed flow's last send moves
// once a server of one takes it is no sign that it was served beside another.
static void watch_movement(std::uint32_t now)
{
    for (Flow* stream : pool.streams) {
        std::int64_t bytes = stream->bytes.load(std::memory_order_relaxed);
        if (bytes != stream->watched_bytes && !stream->stop.load(std::memory_order_relaxed)) {
            stream->watched_bytes = bytes;
            stream->moved_ms = now;
        }
    }
}

// Whether stalled (of stalled_bytes), begun with busy or before, has moved
// nothing since its first report interval, for a second at least, while
// busy (of busy_bytes), which ran STALL_BESIDE_MS at least, moved many
// times more.
static bool stalled_beside(const Flow* stalled, std::int64_t stalled_bytes, const Flow* busy,
                           std::int64_t busy_bytes, std::uint32_t now)
{
    // A look may come up to half an interval late.
    const std::uint32_t first_look_ms = meter_report_interval_ms() * 3 / 2;
    std::uint32_t busy_ran_ms = now - busy->start.start_ms;
    return busy_ran_ms >= STALL_BESIDE_MS && now - stalled->start.start_ms >= busy_ran_ms &&
           stalled->moved_ms - stalled->start.start_ms <= first_look_ms &&
           now - stalled->moved_ms >= STALL_MS && stalled_bytes * STALL_RATIO <= busy_bytes;
}

bool pool_stalled_beside(const Flow* ending, std::int64_t ending_bytes)
{
    std::uint32_t now = tick_ms();
    watch_movement(now);
    for (const Flow* stream : pool.streams) {
        if (stream->number == ending->number)
            continue;
        std::int64_t bytes = stream->bytes.load(std::memory_order_relaxed);
        // Either may end first: the flow served, or the one the server took
        // after it, whose end may come before the first's is seen.
        if (stalled_beside(stream, bytes, ending, ending_bytes, now) ||
            stalled_beside(ending, ending_bytes, stream, bytes, now))
            return true;
    }
    return false;
}

// Which of the sample's sums a flow adds to: with flows both ways, the first
// is client to server, the second server to client; else there is one.
static int sum_of(bool sending, bool both_ways)
{
    return both_ways && sending != pool.client_end ? 1 : 0;
}

// A connection in the pool carries data both ways: the live line shows each
// way from then on, until the pool is empty (so that no line changes its
// form in place), and one sum again for whoever comes next.
static bool both_ways_while_busy()
{
    for (const Flow* stream : pool.streams) {
        if (stream->direction != FLOW_ONE_WAY)
            pool.both_ways = true;
    }
    return pool.both_ways;
}

// One sample of every stream, taken at the tick now, reported whole.
static void sample(std::uint32_t now)
{
    const bool both_ways = both_ways_while_busy();
    std::vector<IntervalSample> each;
    each.reserve(pool.streams.size());
    std::vector<double> load_rtt_ms;
    IntervalSample sums[2];
    int tcp_flows[2] = {0, 0};
    for (IntervalSample& sum : sums) {
        sum = {0, FLOW_ONE_WAY, now - pool.busy_since_ms, now - pool.sampled_ms, 0, 0.0f,
               UNKNOWN_TCP_FIGURES, false, nullptr, nullptr, nullptr};
        sum.tcp.retransmits.known = true;
    }
    if (both_ways) {
        sums[0].direction = pool.client_end ? FLOW_SEND : FLOW_RECEIVE;
        sums[1].direction = pool.client_end ? FLOW_RECEIVE : FLOW_SEND;
    }
    for (Flow* stream : pool.streams) {
        // A receiver past its time counts no more; what still comes while
        // it waits for the sender's close is no interval of its.
        if (!stream->sending && stream->stop.load(std::memory_order_relaxed))
            continue;
        std::int64_t bytes = stream->bytes.load(std::memory_order_relaxed);
        IntervalSample interval;
        interval.udp = nullptr;
        interval.label = stream->label;
        interval.probe = nullptr;
        interval.connection = stream->number;
        interval.direction = stream->direction;
        interval.elapsed_ms = now - stream->start.start_ms;
        interval.interval_ms = now - stream->sampled_ms;
        interval.bytes = bytes - stream->sampled_bytes;
        interval.tcp = tcp_watch_interval(&stream->tcp, &interval.bytes);
        interval.cps = meter_rate(static_cast<double>(interval.bytes), interval.interval_ms);
        interval.omitted = omission_takes(&stream->omission, stream->start.start_ms,
                                          stream->sampled_ms, now, interval.bytes);
        IntervalSample& sum = sums[sum_of(stream->sending, both_ways)];
        // A sum with a flow left out is left out of the run's peak.
        sum.omitted = sum.omitted || interval.omitted;
        // The sum adds the retransmits of the flows on TCP (one of datagrams
        // has none); its other figures have no meaning.
        if (stream->data_on_sock) {
            ++tcp_flows[sum_of(stream->sending, both_ways)];
            if (interval.tcp.retransmits.known)
                sum.tcp.retransmits.value += interval.tcp.retransmits.value;
            else
                sum.tcp.retransmits.known = false;
        }
        if (interval.interval_ms > 0 && interval.cps > stream->peak_cps && !interval.omitted)
            stream->peak_cps = interval.cps;
        stream->sampled_bytes = bytes;
        stream->sampled_ms = now;
        sum.bytes += interval.bytes;
        if (interval.tcp.rtt_us.known)
            load_rtt_ms.push_back(static_cast<double>(interval.tcp.rtt_us.value) / 1000.0);
        each.push_back(interval);
    }
    ProbeInterval probe;
    sums[0].probe = meter_probe_interval(load_rtt_ms.data(), static_cast<int>(load_rtt_ms.size()),
                                         &probe);
    int sums_count = both_ways ? 2 : 1;
    for (int i = 0; i < sums_count; ++i) {
        if (tcp_flows[i] == 0)
            sums[i].tcp.retransmits.known = false;
        sums[i].cps = meter_rate(static_cast<double>(sums[i].bytes), sums[i].interval_ms);
        if (sums[i].cps > pool.peak_cps[i] && !sums[i].omitted)
            pool.peak_cps[i] = sums[i].cps;
    }
    // On whole intervals from the start, as a sender's meter keeps them.
    pool.due_ms = report_due_on_time(pool.due_ms, now - pool.sampled_ms);
    pool.sampled_ms = now;
    report->sample(each.data(), static_cast<int>(each.size()), sums, sums_count);
}

// Raises the flags of the timed streams whose time is up; returns the ms
// until the next one's is, or the report interval when none is pending.
static std::uint32_t raise_stops(std::uint32_t now)
{
    std::uint32_t next_ms = meter_report_interval_ms();
    for (Flow* stream : pool.streams) {
        if (stream->duration_ms == 0 || stream->stop.load(std::memory_order_relaxed))
            continue;
        std::uint32_t ran_ms = now - stream->start.start_ms;
        if (ran_ms >= stream->duration_ms)
            stream->stop.store(true, std::memory_order_relaxed);
        else if (stream->duration_ms - ran_ms < next_ms)
            next_ms = stream->duration_ms - ran_ms;
    }
    return next_ms;
}

void pool_run_sampler(bool (*done)())
{
    pool_lock();
    for (;;) {
        if (done != nullptr && done())
            break;
        if (pool.streams.empty()) {
            thread_signal_wait(pool.changed, pool.lock, THREAD_WAIT_FOREVER);
            continue;
        }
        std::uint32_t now = tick_ms();
        watch_movement(now);
        if (now - pool.sampled_ms >= pool.due_ms && pool.reporting)
            sample(now);
        std::uint32_t wait_ms = raise_stops(now);
        std::uint32_t to_sample_ms = pool.due_ms - (now - pool.sampled_ms);
        if (now - pool.sampled_ms >= pool.due_ms)
            to_sample_ms = pool.due_ms;  // not yet reporting
        if (to_sample_ms < wait_ms)
            wait_ms = to_sample_ms;
        thread_signal_wait(pool.changed, pool.lock, wait_ms);
    }
    pool_unlock();
}

void pool_changed()
{
    thread_signal_raise(pool.changed);
}

float pool_peak_cps(FlowDirection direction)
{
    return pool.peak_cps[sum_of(direction == FLOW_SEND, direction != FLOW_ONE_WAY)];
}
