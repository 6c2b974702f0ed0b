// The millisecond tick counter.
#pragma once

#include <cstdint>

// Milliseconds from an arbitrary start, wrapping modulo 2^32: only the
// unsigned difference of two readings means anything.
std::uint32_t tick_ms();
