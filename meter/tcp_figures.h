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

// Retransmits between two readings of the kernel's total: never below 0,
// should a total ever be read smaller than the one before.
std::int64_t retransmits_since(std::uint32_t total_before, std::uint32_t total_now);

// An interval's figures from the kernel's record (nullptr: the system gave
// none) and the total retransmits at the interval's start. A sending end
// gives its own round trip and window; a receiving end only the round trip
// it estimates as a receiver, when it has one.
TcpFigures tcp_interval_figures(const TcpKernelRecord* record, std::uint32_t retransmits_before,
                                bool sending);
