#include "move/datagram_count.h"

#include <cmath>
#include <cstring>

void datagram_count_start(DatagramCount* count)
{
    std::memset(count, 0, sizeof *count);
}

static bool seen_before(const DatagramCount& count, std::uint64_t sequence)
{
    std::uint64_t bit = sequence % DATAGRAM_WINDOW;
    return (count.seen[bit / 64] >> (bit % 64) & 1) != 0;
}

static void mark_seen(DatagramCount* count, std::uint64_t sequence, bool seen)
{
    std::uint64_t bit = sequence % DATAGRAM_WINDOW;
    std::uint64_t mask = static_cast<std::uint64_t>(1) << (bit % 64);
    if (seen)
        count->seen[bit / 64] |= mask;
    else
        count->seen[bit / 64] &= ~mask;
}

// The highest sequence becomes sequence: the marks of those skipped are cleared.
static void advance_to(DatagramCount* count, std::uint64_t sequence)
{
    if (sequence - count->next_sequence >= static_cast<std::uint64_t>(DATAGRAM_WINDOW))
        std::memset(count->seen, 0, sizeof count->seen);
    else
        for (std::uint64_t skipped = count->next_sequence; skipped < sequence; ++skipped)
            mark_seen(count, skipped, false);
    mark_seen(count, sequence, true);
    count->next_sequence = sequence + 1;
}

// The highest sequence a count may reach: its expected datagrams, sequence
// plus one, stay a signed 64-bit count.
static const std::uint64_t LAST_SEQUENCE = 0x7FFFFFFFFFFFFFFEull;

bool datagram_count(DatagramCount* count, const DatagramHeader& header, int bytes,
                    std::uint64_t arrived_us)
{
    if (header.sequence == OPENING_SEQUENCE)
        return true;
    std::uint64_t sequence = header.sequence;
    if (sequence > LAST_SEQUENCE ||
        (sequence >= count->next_sequence &&
         sequence - count->next_sequence >= DATAGRAM_FARTHEST_AHEAD))
        return false;
    ++count->datagrams;
    count->bytes += bytes;
    if (sequence >= count->next_sequence) {
        advance_to(count, sequence);
    } else if (count->next_sequence - sequence > static_cast<std::uint64_t>(DATAGRAM_WINDOW)) {
        ++count->out_of_order;  // too old to tell a second copy from a late first one
    } else if (seen_before(*count, sequence)) {
        ++count->duplicates;
        return true;
    } else {
        mark_seen(count, sequence, true);
        ++count->out_of_order;
    }
    // The two clocks' offset cancels out of the difference of two transits.
    std::int64_t transit_us = static_cast<std::int64_t>(arrived_us - header.sent_us);
    if (count->transit_known) {
        // Modulo 2^64: the send times are the peer's word, whatever they are.
        std::int64_t difference = static_cast<std::int64_t>(
            static_cast<std::uint64_t>(transit_us) -
            static_cast<std::uint64_t>(count->last_transit_us));
        double magnitude = std::fabs(static_cast<double>(difference));
        count->jitter_us += (magnitude - count->jitter_us) / 16.0;
    }
    count->transit_known = true;
    count->last_transit_us = transit_us;
    return true;
}

std::int64_t datagrams_expected(const DatagramCount& count)
{
    return static_cast<std::int64_t>(count.next_sequence);
}

std::int64_t datagrams_lost(const DatagramCount& count)
{
    std::int64_t lost = datagrams_expected(count) - (count.datagrams - count.duplicates);
    return lost > 0 ? lost : 0;
}

double datagram_jitter_ms(const DatagramCount& count)
{
    return count.jitter_us / 1000.0;
}
