// Whatever datagrams arrive, in whatever order and however short, the count
// of a session holds together, and a peer's summary line is read or
// refused, never a crash: a summary line read gives figures in their
// ranges, which write out and read back the same. Input: datagrams, each a
// length byte, an arrival time byte and that many bytes; what is left over
// is read as a line.
#include "wire/datagram.h"
#include "move/datagram_count.h"
#include "wire/control_line.h"

#include <cstdlib>
#include <string>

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
            // Sequences near each other, as a session's are.
            header.sequence %= 3 * DATAGRAM_WINDOW;
            datagram_count(&count, header, length, now_us);
            ++counted;
        } else {
            check(length < DATAGRAM_HEADER_BYTES);
        }
        at += static_cast<std::size_t>(length);
    }
    check(count.datagrams == counted);
    check(count.duplicates <= count.datagrams && count.out_of_order <= count.datagrams);
    check(datagrams_lost(count) >= 0 && datagrams_lost(count) <= datagrams_expected(count));
    check(count.jitter_us >= 0.0);
    std::string line(reinterpret_cast<const char*>(data + at), size - at);
    for (bool receiving : {false, true}) {
        SessionSummary said;
        if (!control_summary_decode(line.c_str(), receiving, &said))
            continue;
        check(said.bytes >= 0 && said.datagrams >= 0 && said.expected >= 0 && said.lost >= 0 &&
              said.out_of_order >= 0 && said.duplicates >= 0 && said.stray >= 0 &&
              said.jitter_ms >= 0.0 && said.peak_bytes_per_second >= 0.0);
        char again[CONTROL_LINE_BYTES];
        control_summary_line(said, again);
        SessionSummary read_again;
        check(control_summary_decode(again, receiving, &read_again));
        check(read_again.bytes == said.bytes && read_again.elapsed_ms == said.elapsed_ms &&
              read_again.datagrams == said.datagrams && read_again.lost == said.lost &&
              read_again.expected == said.expected && read_again.stray == said.stray);
    }
    return 0;
}
