/*
 * Reads milliseconds from the system's tick count, and microseconds from the performance counter
 * scaled by its frequency.
 */
#include "platform/tick.h"

#include <windows.h>

std::uint32_t tick_ms()
{
    return GetTickCount();
}

std::uint64_t fine_clock_us()
{
    static LARGE_INTEGER frequency = {};
    if (frequency.QuadPart == 0)
        QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    std::uint64_t counts = static_cast<std::uint64_t>(now.QuadPart);
    std::uint64_t per_second = static_cast<std::uint64_t>(frequency.QuadPart);
    // Whole seconds are split off to keep the products from overflowing: 25,000,000 counts at
    // 10,000,000 a second give 2,000,000 + 500,000.
    return counts / per_second * 1000000u + counts % per_second * 1000000u / per_second;
}
