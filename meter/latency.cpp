// The arithmetic of latency under load, and the seam its intervals come
// through.
#include "meter/latency.h"

#include <algorithm>
#include <cmath>

double latency_percentile(const double* sorted, std::int64_t count, double fraction)
{
    if (count <= 0)
        return 0.0;
    // Ranks count from 0: for 5 samples at 0.9 the rank is 3.6, so the result lies 0.6 of the way
    // from sorted[3] to sorted[4].
    double rank = fraction * static_cast<double>(count - 1);
    std::int64_t below = static_cast<std::int64_t>(std::floor(rank));
    // At the last rank there is no sample above to interpolate with; a single sample ends here
    // too.
    if (below >= count - 1)
        return sorted[count - 1];
    double share = rank - static_cast<double>(below);
    return sorted[below] + (sorted[below + 1] - sorted[below]) * share;
}

double latency_trimmed_mean(const double* sorted, std::int64_t count)
{
    // Integer division rounds the cut down: 19 samples are all kept, 40 lose their slowest 2.
    std::int64_t kept = count - count * 5 / 100;
    if (kept <= 0)
        return 0.0;
    double sum = 0.0;
    for (std::int64_t i = 0; i < kept; ++i)
        sum += sorted[i];
    return sum / static_cast<double>(kept);
}

std::int64_t latency_rpm(double mean_ms)
{
    // Written as a negation so that a NaN mean also gives 0; a mean of 25 ms gives 2400.
    if (!(mean_ms > 0.0))
        return 0;
    return static_cast<std::int64_t>(std::llround(60000.0 / mean_ms));
}

void latency_sort(double* samples, std::int64_t count)
{
    std::sort(samples, samples + count);
}

// Leaves probes and lost untouched, for the caller to fill.
void latency_interval_figures(double* samples, std::int64_t count, ProbeInterval* interval)
{
    latency_sort(samples, count);
    interval->answered = count;
    interval->p50_ms = latency_percentile(samples, count, 0.5);
    interval->p90_ms = latency_percentile(samples, count, 0.9);
    interval->max_ms = count > 0 ? samples[count - 1] : 0.0;
}

void latency_loaded_figures(double* samples, std::int64_t count, LatencySummary* summary)
{
    // Must come first: the percentiles, the maximum and the trimmed mean below all rely on the
    // order.
    latency_sort(samples, count);
    summary->answered = count;
    summary->p50_ms = latency_percentile(samples, count, 0.5);
    summary->p90_ms = latency_percentile(samples, count, 0.9);
    summary->p99_ms = latency_percentile(samples, count, 0.99);
    summary->max_ms = count > 0 ? samples[count - 1] : 0.0;
    summary->rpm = latency_rpm(latency_trimmed_mean(samples, count));
}

// Null until a source is set, and intervals then carry no probe figures.
static ProbeSource probe_source = nullptr;

void meter_probe_source(ProbeSource source)
{
    probe_source = source;
}

const ProbeInterval* meter_probe_interval(const double* load_rtt_ms, int count,
                                          ProbeInterval* room)
{
    if (probe_source == nullptr)
        return nullptr;
    // The source writes straight into the caller's room, so the pointer returned lasts only as
    // long as that does.
    probe_source(load_rtt_ms, count, room);
    return room;
}
