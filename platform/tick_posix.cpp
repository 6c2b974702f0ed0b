#include "platform/tick.h"

#include <time.h>

// The coarse clock is read from the vDSO without touching the hardware
// counter: a few nanoseconds, which matters because the meter reads the tick
// after every 1024-byte send or receive. Its resolution of a few milliseconds
// is finer than the Windows tick counter's.
std::uint32_t tick_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(now.tv_nsec) / 1000000u);
}

std::uint64_t fine_clock_us()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}
