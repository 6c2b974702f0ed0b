// Paces datagrams to a rate over every interval, on a clock of microseconds:
// what was not sent while the sender fell behind is sent at once only up to
// a millisecond's worth and one datagram, never as a longer burst.
#pragma once

#include <cstdint>

struct Pacer {
    std::uint64_t start_us;       // where the schedule's credit begins
    double bytes_per_us;          // 0: no pace
    std::uint64_t sent_bytes;     // since start_us
    std::uint64_t burst_bytes;    // the most credit that may pile up
};

// A pace of bits_per_second (0: none) for datagrams of datagram_bytes, from now_us.
Pacer pacer_start(std::uint64_t bits_per_second, int datagram_bytes, std::uint64_t now_us);

// Microseconds until a datagram of bytes may go; 0: now.
std::uint64_t pacer_wait_us(Pacer* pacer, int bytes, std::uint64_t now_us);

// A datagram of bytes went.
void pacer_sent(Pacer* pacer, int bytes);
