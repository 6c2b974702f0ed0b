// Whatever datagrams arrive, in whatever order, however short and with
// whatever sequences, the count of a session holds together: no count
// negative, none past what the sequences allow. Input: datagrams, each a
// length byte, an arrival time byte and that many bytes.
#include "wire/datagram.h"
#include "move/datagram_count.h"

#include <cstdlib>

static void check(bool condition)
{
    if (!condition)
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    DatagramCount count;
    datagram_count_start(&count);
    std::int64_t counted = 0;
    std::size_t at = 0;
    std::uint64_t now_us = 0;
    while (at + 2 <= size) {
        int length = data[at];
        now_us += data[at + 1];
        at += 2;
        if (at + static_cast<std::size_t>(length) > size)
            break;
        DatagramHeader header;
        if (datagram_decode(data + at, length, &header)) {
            // Sequences near each other, as a session's are, unless the
            // arrival's top bit asks for the header's own, of any value.
            if ((data[at - 1] & 0x80) == 0)
                header.sequence %= 3 * DATAGRAM_WINDOW;
            if (datagram_count(&count, header, length, now_us) &&
                header.sequence != OPENING_SEQUENCE)
                ++counted;
        } else {
            check(length < DATAGRAM_HEADER_BYTES);
        }
        at += static_cast<std::size_t>(length);
    }
    check(count.datagrams == counted);
    check(count.duplicates <= count.datagrams && count.out_of_order <= count.datagrams);
    check(datagrams_expected(count) >= 0 && datagrams_lost(count) >= 0 &&
          datagrams_lost(count) <= datagrams_expected(count));
    check(count.jitter_us >= 0.0);
    return 0;
}
