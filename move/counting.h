// How a transfer loop counts what each call moved, chosen once per
// connection: the one connection's meter, or the counter of one stream of
// many. Either way the path after every call is the count and, for a timed
// transfer, one test of whether to go on.
#pragma once

#include "meter/meter.h"
#include "platform/tick.h"
#include "move/deadline.h"

#include <atomic>
#include <cstdint>

// The one connection: the meter counts, and a timed transfer ends on the
// tick the meter read, duration_ms after start_ms.
struct MeterCount {
    std::uint32_t start_ms;
    std::uint32_t duration_ms;
};

inline void count_moved(MeterCount*, int moved, std::int64_t)
{
    meter_add(moved);
}

inline bool count_moved_and_go_on(MeterCount* count, int moved, std::int64_t)
{
    return time_left(meter_add(moved), count->start_ms, count->duration_ms);
}

// A call that waits asks, off the per-call path, how long it may wait before
// the meter's next report is due, and then has it made on time.
inline std::uint32_t count_ms_to_report(const MeterCount*)
{
    return meter_ms_to_report();
}

inline void count_report_if_due(MeterCount*)
{
    meter_report_if_due();
}

// The reports of the wait after the last send, as the meter chose them.
inline ReportClock count_drain_clock(const MeterCount*)
{
    return meter_drain_clock();
}

// One stream of many: its running total goes to a counter that its thread
// alone writes and the live line samples; a timed transfer ends when the
// sampler raises stop, duration_ms after start_ms.
struct FlowCount {
    std::atomic<std::int64_t>* bytes;
    const std::atomic<bool>* stop;
    std::uint32_t start_ms;
    std::uint32_t duration_ms;
};

inline void count_moved(FlowCount* count, int, std::int64_t total)
{
    count->bytes->store(total, std::memory_order_relaxed);
}

inline bool count_moved_and_go_on(FlowCount* count, int, std::int64_t total)
{
    count->bytes->store(total, std::memory_order_relaxed);
    return !count->stop->load(std::memory_order_relaxed);
}

// A flow's reports are the sampler's, on a thread of its own: a wait here
// holds none of them up.
inline std::uint32_t count_ms_to_report(const FlowCount*)
{
    return ~static_cast<std::uint32_t>(0);
}

inline void count_report_if_due(FlowCount*)
{
}

inline ReportClock count_drain_clock(const FlowCount*)
{
    return report_clock_none();
}

// The ms left of a timed transfer, asked off the per-call path, when a call
// would wait: the clock's word, not the flag's, so that a wait ends on time.
template <typename Count>
inline std::uint32_t count_time_left_ms(const Count* count)
{
    return time_left_ms(tick_ms(), count->start_ms, count->duration_ms);
}
