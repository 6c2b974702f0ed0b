// The kernel's figures of a connection, as the reports show them: per
// interval, and for the whole connection.
#pragma once

#include "platform/net.h"

#include <cstdint>

// A figure that the system or the direction may not give (null in JSON).
struct OptionalFigure {
    bool known;
    std::int64_t value;
};

const OptionalFigure UNKNOWN_FIGURE = {false, 0};

struct TcpFigures {
    OptionalFigure retransmits;  // segments retransmitted in the interval
    OptionalFigure rtt_us;       // smoothed round-trip time (µs)
    OptionalFigure rtt_var_us;   // its variation (µs); a sender's only
    OptionalFigure cwnd_bytes;   // congestion window (bytes); a sender's only
};

const TcpFigures UNKNOWN_TCP_FIGURES = {UNKNOWN_FIGURE, UNKNOWN_FIGURE, UNKNOWN_FIGURE,
                                        UNKNOWN_FIGURE};

// A sending connection's round trips as the kernel smoothed them, one sample
// at each reading of its figures (each interval and the last look).
struct RoundTrips {
    bool sender;             // a sending end's, whose kernel measures them
    std::int64_t samples;    // 0: none read (the system gives none)
    std::int64_t min_us;
    std::int64_t max_us;
    std::int64_t sum_us;
};

const RoundTrips NO_ROUND_TRIPS = {false, 0, 0, 0, 0};

// Adds one sample of rtt_us.
void round_trips_add(RoundTrips* trips, std::int64_t rtt_us);

// Adds every sample of other (a flow of the same run).
void round_trips_join(RoundTrips* trips, const RoundTrips& other);

// Retransmits between two readings of the kernel's total: never below 0,
// should a total ever be read smaller than the one before.
std::int64_t retransmits_since(std::uint32_t total_before, std::uint32_t total_now);

// An interval's figures from the kernel's record (nullptr: the system gave
// none) and the total retransmits at the interval's start. A sending end
// gives its retransmits, round trip and window; a receiving end only the
// round trip it estimates as a receiver, when it has one.
TcpFigures tcp_interval_figures(const TcpKernelRecord* record, std::uint32_t retransmits_before,
                                bool sending);

// What a sender's interval counts of bytes_acked, the kernel's total of what
// the peer acknowledged, since acked_before, the total at the interval's
// start: never below 0, and the start of the next interval never moves back.
std::int64_t acked_since(std::uint64_t* acked_before, std::uint64_t bytes_acked);

// The kernel's total of what the peer of sock acknowledged of what it sent,
// unknown where the system does not tell.
OptionalFigure tcp_bytes_acked(NetSocket sock);

// One connection followed through the kernel's figures: read when it starts,
// once per interval and once more right before its socket is closed, never
// per call.
struct TcpWatch {
    NetSocket sock;                    // NET_INVALID_SOCKET: nothing to follow
    bool sending;                      // this end sends the data
    // Chosen when it starts: a sending end whose system tells what the peer
    // acknowledged counts that in each interval, in place of what its sends
    // handed to the kernel, which first fills the socket's buffer and then
    // runs ahead of the link by as much.
    bool counts_acked;
    std::uint64_t acked_before;        // the bytes acknowledged at the last interval, and
                                       // at the start all sent before it
    std::uint32_t retransmits_before;  // the kernel's total at the last interval (segments)
    OptionalFigure retransmits;        // the connection's total, as last read (segments);
                                       // unknown for a receiving end
    RoundTrips round_trips;            // a sending end's, over every reading
};

// Follows sock from now on, its total of retransmits read as the start.
void tcp_watch_start(TcpWatch* watch, NetSocket sock, bool sending);

// Nothing to follow: every figure unknown.
void tcp_watch_none(TcpWatch* watch);

// The figures of the interval since the last one (or the start); *bytes,
// what the interval moved as its calls counted it, becomes what it counts:
// for a sender that counts acknowledged bytes, those.
TcpFigures tcp_watch_interval(TcpWatch* watch, std::int64_t* bytes);

// Reads the connection's total once more; its figures are in watch->retransmits.
void tcp_watch_last_look(TcpWatch* watch);
