/*
 * Turns the kernel's records of a TCP connection into figures for each interval and for the whole
 * connection. A TcpWatch holds the state between readings: starting it takes the baselines, each
 * interval is measured against them and then moves them forward, and the last look refreshes only
 * the running total and round trips. These three steps all read through read_record, which also
 * collects the round-trip samples.
 */
#include "meter/tcp_figures.h"

static OptionalFigure figure(std::int64_t value)
{
    OptionalFigure known = {true, value};
    return known;
}

void round_trips_add(RoundTrips* trips, std::int64_t rtt_us)
{
    // The first sample sets both bounds, as the zero in NO_ROUND_TRIPS would otherwise stay the
    // minimum. Samples of 300 and 200 give 200, 300 and a sum of 500.
    if (trips->samples == 0 || rtt_us < trips->min_us)
        trips->min_us = rtt_us;
    if (trips->samples == 0 || rtt_us > trips->max_us)
        trips->max_us = rtt_us;
    trips->sum_us += rtt_us;
    ++trips->samples;
}

void round_trips_join(RoundTrips* trips, const RoundTrips& other)
{
    // Joined before the early return, so that a sending flow without samples still marks the whole
    // as a sender's.
    trips->sender = trips->sender || other.sender;
    if (other.samples == 0)
        return;
    if (trips->samples == 0 || other.min_us < trips->min_us)
        trips->min_us = other.min_us;
    if (trips->samples == 0 || other.max_us > trips->max_us)
        trips->max_us = other.max_us;
    trips->sum_us += other.sum_us;
    trips->samples += other.samples;
}

std::int64_t retransmits_since(std::uint32_t total_before, std::uint32_t total_now)
{
    // Compared first because the unsigned subtraction would wrap: 3 to 5 gives 2, but 5 to 3 gives
    // 0, not 4294967294.
    return total_now >= total_before ? static_cast<std::int64_t>(total_now - total_before) : 0;
}

TcpFigures tcp_interval_figures(const TcpKernelRecord* record, std::uint32_t retransmits_before,
                                bool sending)
{
    TcpFigures figures = UNKNOWN_TCP_FIGURES;
    if (record == nullptr)
        return figures;
    // A receiving end sends no data to retransmit: it has no such figure.
    if (sending) {
        figures.retransmits =
            figure(retransmits_since(retransmits_before, record->total_retransmits));
        figures.rtt_us = figure(record->rtt_us);
        figures.rtt_var_us = figure(record->rtt_var_us);
        figures.cwnd_bytes = figure(static_cast<std::int64_t>(record->send_cwnd) *
                                    static_cast<std::int64_t>(record->send_mss));
    } else if (record->receive_rtt_us != 0) {
        figures.rtt_us = figure(record->receive_rtt_us);
    }
    return figures;
}

// With a baseline of 1500, a reading of 1200 gives 0 and leaves the baseline; a later 2000 then
// gives 500.
std::int64_t acked_since(std::uint64_t* acked_before, std::uint64_t bytes_acked)
{
    // Bytes sent before the start may still be on their way then.
    if (bytes_acked <= *acked_before)
        return 0;
    std::uint64_t acked = bytes_acked - *acked_before;
    *acked_before = bytes_acked;
    return static_cast<std::int64_t>(acked);
}

OptionalFigure tcp_bytes_acked(NetSocket sock)
{
    TcpKernelRecord record;
    if (!net_tcp_record(sock, &record) || !record.acked_known)
        return UNKNOWN_FIGURE;
    return figure(static_cast<std::int64_t>(record.bytes_acked));
}

// The kernel's record, or nullptr when there is none to be had; its total
// of retransmits goes to watch->retransmits.
static const TcpKernelRecord* read_record(TcpWatch* watch, TcpKernelRecord* record)
{
    if (watch->sock == NET_INVALID_SOCKET || !net_tcp_record(watch->sock, record))
        return nullptr;
    if (watch->sending) {
        watch->retransmits = figure(record->total_retransmits);
        round_trips_add(&watch->round_trips, record->rtt_us);
    }
    return record;
}

void tcp_watch_none(TcpWatch* watch)
{
    watch->sock = NET_INVALID_SOCKET;
    watch->sending = false;
    watch->counts_acked = false;
    watch->acked_before = 0;
    watch->retransmits_before = 0;
    watch->retransmits = UNKNOWN_FIGURE;
    watch->round_trips = NO_ROUND_TRIPS;
}

void tcp_watch_start(TcpWatch* watch, NetSocket sock, bool sending)
{
    // Cleared first, so that a failed read leaves zero baselines and the intervals keep the
    // caller's own byte count.
    tcp_watch_none(watch);
    watch->sock = sock;
    watch->sending = sending;
    TcpKernelRecord record;
    if (read_record(watch, &record) != nullptr) {
        watch->retransmits_before = record.total_retransmits;
        watch->counts_acked = sending && record.acked_known;
        // What is not acknowledged yet was sent before the measurement (a hello).
        int unacknowledged = net_unacknowledged_bytes(sock);
        // With 0 bytes acknowledged and 100 outstanding the baseline is 100, which keeps those 100
        // out of the first interval.
        watch->acked_before = record.bytes_acked;
        if (unacknowledged > 0)
            watch->acked_before += static_cast<std::uint64_t>(unacknowledged);
    }
    // The connection's first round trip is the handshake's, no sample of the transfer.
    watch->round_trips = NO_ROUND_TRIPS;
    // Set again because NO_ROUND_TRIPS has just cleared it.
    watch->round_trips.sender = sending;
}

TcpFigures tcp_watch_interval(TcpWatch* watch, std::int64_t* bytes)
{
    TcpKernelRecord record;
    const TcpKernelRecord* kernel = read_record(watch, &record);
    TcpFigures figures = tcp_interval_figures(kernel, watch->retransmits_before, watch->sending);
    // A failed reading leaves the baselines and *bytes alone, so the next good one covers both
    // intervals: a total of 4, a miss, then 9 gives 5.
    if (kernel == nullptr)
        return figures;
    watch->retransmits_before = kernel->total_retransmits;
    if (watch->counts_acked)
        *bytes = acked_since(&watch->acked_before, kernel->bytes_acked);
    return figures;
}

void tcp_watch_last_look(TcpWatch* watch)
{
    TcpKernelRecord record;
    read_record(watch, &record);
}
