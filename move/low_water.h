// The low-water mark of a fast receiver: how much must be queued before the
// kernel wakes it. At a high rate a wake at every segment costs the sending
// end's core (on loopback it does the receiving end's processing and its
// wakeups), so the mark follows the rate; at a low one it stays at a byte.
#pragma once

#include <cstdint>

// The mark for a rate of bytes in elapsed_ms (at least 1): the bytes of about
// LOW_WATER_MS at it, rounded down to a power of two, at most
// LOW_WATER_MOST_BYTES; 1 (any byte) below LOW_WATER_LEAST_BYTES.
int low_water_mark(std::int64_t bytes, std::uint32_t elapsed_ms);

const std::uint32_t LOW_WATER_MS = 1;
// A wait under a mark that lasts this long finds the rate fallen: what came
// is taken then, at most this late, and the mark is a byte again.
const std::uint32_t LOW_WATER_WAIT_MS = 2 * LOW_WATER_MS;
const int LOW_WATER_LEAST_BYTES = 64 * 1024;
const int LOW_WATER_MOST_BYTES = 4 * 1024 * 1024;
