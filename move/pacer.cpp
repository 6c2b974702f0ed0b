/*
 * Credit in bytes grows with the clock from start_us and shrinks by what pacer_sent records;
 * pacer_wait_us turns a shortfall into a wait, so the caller must report each datagram sent.
 */
#include "move/pacer.h"

Pacer pacer_start(std::uint64_t bits_per_second, int datagram_bytes, std::uint64_t now_us)
{
    Pacer pacer;
    pacer.start_us = now_us;
    pacer.bytes_per_us = static_cast<double>(bits_per_second) / 8.0 / 1e6;
    pacer.sent_bytes = 0;
    // At 8000000 bits/s, 1 byte/us, with 1000-byte datagrams: 1000 + 1000 = 2000.
    pacer.burst_bytes = static_cast<std::uint64_t>(pacer.bytes_per_us * 1000.0) +
                        static_cast<std::uint64_t>(datagram_bytes);
    return pacer;
}

std::uint64_t pacer_wait_us(Pacer* pacer, int bytes, std::uint64_t now_us)
{
    if (pacer->bytes_per_us <= 0.0)
        return 0;
    double credit = static_cast<double>(now_us - pacer->start_us) * pacer->bytes_per_us -
                    static_cast<double>(pacer->sent_bytes);
    if (credit > static_cast<double>(pacer->burst_bytes)) {
        // Fallen behind: the schedule starts again with a burst's credit.
        double excess = credit - static_cast<double>(pacer->burst_bytes);
        // Moving the start forward forfeits the excess while sent_bytes stays a plain running sum.
        pacer->start_us += static_cast<std::uint64_t>(excess / pacer->bytes_per_us);
        credit = static_cast<double>(pacer->burst_bytes);
    }
    double missing = static_cast<double>(bytes) - credit;
    if (missing <= 0.0)
        return 0;
    // The cast drops the fraction; the extra microsecond covers it: 500 bytes short at 1 byte/us
    // waits 501.
    return static_cast<std::uint64_t>(missing / pacer->bytes_per_us) + 1;
}

void pacer_sent(Pacer* pacer, int bytes)
{
    pacer->sent_bytes += static_cast<std::uint64_t>(bytes);
}
