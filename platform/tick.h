// The millisecond tick counter.
#pragma once

#include <cstdint>

// Milliseconds from an arbitrary start, wrapping modulo 2^32: only the
// unsigned difference of two readings means anything.
std::uint32_t tick_ms();

// Microseconds from an arbitrary start, from the system's finest monotonic
// clock: for pacing datagrams and timing their transit.
std::uint64_t fine_clock_us();
