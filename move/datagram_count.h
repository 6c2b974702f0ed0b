// What the receiving end of -u counts of one session's datagrams: how many
// came, which never did, which came late or twice, and the jitter of their
// transit (RFC 3550: the smoothed mean deviation of the differences).
#pragma once

#include "wire/datagram.h"

#include <cstdint>

// Sequences this far below the highest seen are still told apart as late
// or twice seen; older ones count as late.
const int DATAGRAM_WINDOW = 4096;

// A sequence this far or further past the next one the count expects (the
// highest seen plus one; 0 before any) is no datagram of the session's,
// whatever its header says: a count moves forward only by what a sender
// could have sent in between.
const std::uint64_t DATAGRAM_FARTHEST_AHEAD = 4294967296ull;  // 2^32

struct DatagramCount {
    std::int64_t datagrams;     // received, duplicates too
    std::int64_t bytes;
    std::int64_t out_of_order;  // arrived below the highest sequence seen, the first time
    std::int64_t duplicates;    // arrived again
    std::uint64_t next_sequence;  // the highest sequence seen, plus one
    double jitter_us;
    bool transit_known;
    std::int64_t last_transit_us;
    std::uint64_t seen[DATAGRAM_WINDOW / 64];  // bit s % window: sequence s came
};

void datagram_count_start(DatagramCount* count);

// Counts a datagram of bytes with header, which arrived at arrived_us on the
// receiving end's clock. An opening datagram counts for nothing. False, and
// nothing counted, for a sequence too far ahead to be the session's: a stray.
bool datagram_count(DatagramCount* count, const DatagramHeader& header, int bytes,
                    std::uint64_t arrived_us);

// The sequences below the highest seen that have not come (yet).
std::int64_t datagrams_lost(const DatagramCount& count);
// The datagrams there should have been: the highest sequence seen, plus one.
std::int64_t datagrams_expected(const DatagramCount& count);
double datagram_jitter_ms(const DatagramCount& count);
