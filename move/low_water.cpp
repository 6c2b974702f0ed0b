#include "move/low_water.h"

int low_water_mark(std::int64_t bytes, std::uint32_t elapsed_ms)
{
    std::int64_t wanted = bytes * LOW_WATER_MS / elapsed_ms;
    if (wanted < LOW_WATER_LEAST_BYTES)
        return 1;
    // A power of two, so that a rate that wavers leaves the mark alone.
    int mark = LOW_WATER_LEAST_BYTES;
    while (mark < LOW_WATER_MOST_BYTES && static_cast<std::int64_t>(mark) * 2 <= wanted)
        mark *= 2;
    return mark;
}
