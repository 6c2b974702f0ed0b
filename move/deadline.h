// The end of a timed transfer: whole ticks, read by the meter, against a
// duration worked out once.
#pragma once

#include <cstdint>

// True while fewer than duration_ms have passed from start_ms to now. The
// unsigned difference stays right across a wrap of the tick.
inline bool time_left(std::uint32_t now, std::uint32_t start_ms, std::uint32_t duration_ms)
{
    return now - start_ms < duration_ms;
}

// The ms from now to the end of duration_ms after start_ms; 0 once it is past.
inline std::uint32_t time_left_ms(std::uint32_t now, std::uint32_t start_ms,
                                  std::uint32_t duration_ms)
{
    std::uint32_t ran_ms = now - start_ms;
    return ran_ms < duration_ms ? duration_ms - ran_ms : 0;
}
