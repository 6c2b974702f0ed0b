// Latency under load (-L): the figures of round trips that probes measured,
// as the reports show them, and the arithmetic that makes them. Pure
// functions over samples in milliseconds: no clock, no socket.
#pragma once

#include <cstdint>

// The probes of one report interval: answered in it, and sent or given up
// on in it.
struct ProbeInterval {
    std::int64_t answered;  // 0: the figures below mean nothing
    double p50_ms;
    double p90_ms;
    double max_ms;
    std::int64_t probes;    // sent in the interval
    std::int64_t lost;      // given up on in the interval (no answer within 1 s)
};

// A run's latency, as its one line after the summary shows it.
struct LatencySummary {
    std::int64_t idle_answered;  // of the idle probes; 0: the idle figures mean nothing
    double idle_p50_ms;
    double idle_min_ms;
    std::int64_t answered;       // of the probes under load; 0: their figures mean nothing
    double p50_ms;
    double p90_ms;
    double p99_ms;
    double max_ms;
    std::int64_t probes;         // sent under load
    std::int64_t lost;
    std::int64_t rpm;            // round trips a minute; 0 when none was answered
    bool load_rtt_known;         // the load's own round trip, from the kernel
    double load_rtt_p50_ms;
};

// The value at fraction (0..1) of count samples sorted from least to most,
// interpolated linearly between the two nearest ranks; 0 for none.
double latency_percentile(const double* sorted, std::int64_t count, double fraction);

// The mean of count sorted samples less their slowest 5% (as many as 5% of
// count, rounded down): the single-sided trimmed mean responsiveness tools
// report; 0 for none.
double latency_trimmed_mean(const double* sorted, std::int64_t count);

// Round trips a minute at a mean round trip of mean_ms, rounded; 0 for a
// mean that is not above 0.
std::int64_t latency_rpm(double mean_ms);

// Sorts count samples in place, least first.
void latency_sort(double* samples, std::int64_t count);

// An interval's figures of count answered samples (sorted in place).
void latency_interval_figures(double* samples, std::int64_t count, ProbeInterval* interval);

// The loaded figures of a summary from count answered samples (sorted in
// place): percentiles, largest and RPM.
void latency_loaded_figures(double* samples, std::int64_t count, LatencySummary* summary);

// The source of every interval's probe figures: a client with -L sets it
// once, as its probes under load begin. load_rtt_ms: the load connections'
// smoothed round trips read in the same interval, count of them (ms).
typedef void (*ProbeSource)(const double* load_rtt_ms, int count, ProbeInterval* interval);
void meter_probe_source(ProbeSource source);

// The figures of the interval just sampled, in *room, from the source;
// nullptr where there is none (no -L).
const ProbeInterval* meter_probe_interval(const double* load_rtt_ms, int count,
                                          ProbeInterval* room);
