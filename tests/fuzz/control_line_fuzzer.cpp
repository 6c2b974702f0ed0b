// Whatever a peer writes on a session's control connection, its summary line
// is read or refused, never a crash or a figure out of range, and a line
// read writes out and reads back the same; a ready line is one session's.
// Input: the line.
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
    std::string line(reinterpret_cast<const char*>(data), size);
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
        check(read_again.session == said.session && read_again.bytes == said.bytes &&
              read_again.elapsed_ms == said.elapsed_ms && read_again.datagrams == said.datagrams &&
              read_again.expected == said.expected && read_again.lost == said.lost &&
              read_again.out_of_order == said.out_of_order &&
              read_again.duplicates == said.duplicates && read_again.stray == said.stray);
    }
    char ready[CONTROL_LINE_BYTES];
    control_ready_line(7, ready);
    check(!control_ready_decode(ready, 8));
    return 0;
}
