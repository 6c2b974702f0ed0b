// Reading (or, at a sending server, peeking at) a connection's first bytes.
#include "serve/opening.h"

#include "platform/thread.h"
#include "platform/tick.h"

#include <cstring>

static Opening opening_of(HelloVerdict verdict)
{
    Opening opening;
    opening.verdict = verdict;
    opening.data_bytes = 0;
    opening.ended = false;
    opening.failed = false;
    opening.failure = {"recv", 0};
    return opening;
}

// A receive's result: true when it took some bytes, counted as data for now;
// else the connection ended, closed or failed, as *opening says.
static bool received_some(int received, Opening* opening)
{
    if (received > 0) {
        opening->data_bytes += received;
        return true;
    }
    opening->ended = true;
    opening->failed = received < 0;
    if (opening->failed)
        opening->failure = call_failed("recv");
    return false;
}

Opening opening_read(NetSocket sock, char* buffer, int piece_bytes)
{
    Opening opening = opening_of(HELLO_NONE);
    int received = net_recv(sock, buffer, piece_bytes);
    if (!received_some(received, &opening))
        return opening;
    if (static_cast<unsigned char>(buffer[0]) != HELLO_FIRST_BYTE)
        return opening;
    // Gathered apart: buffer may be shorter than a hello.
    unsigned char head[HELLO_UDP_BYTES];
    int have = received < HELLO_UDP_BYTES ? received : HELLO_UDP_BYTES;
    std::memcpy(head, buffer, static_cast<std::size_t>(have));
    HelloVerdict verdict;
    while ((verdict = hello_decode(head, have, &opening.hello)) == HELLO_PARTIAL) {
        // A hello's mode, in its tenth byte, tells its length.
        int wanted = have > 9 && head[9] == HELLO_UDP ? HELLO_UDP_BYTES : HELLO_BYTES;
        int more = net_recv(sock, reinterpret_cast<char*>(head) + have, wanted - have);
        if (!received_some(more, &opening))
            return opening;
        have += more;
    }
    opening.verdict = verdict;
    // What came after a hello is the client's data of a transfer both ways.
    if (verdict == HELLO_VALID)
        opening.data_bytes -= hello_length(opening.hello);
    else if (verdict == HELLO_BAD)
        opening.data_bytes = 0;
    return opening;
}

Opening opening_peek(NetSocket sock)
{
    Opening opening = opening_of(HELLO_NONE);
    unsigned char head[HELLO_UDP_BYTES];
    const std::uint32_t since_ms = tick_ms();
    for (;;) {
        std::uint32_t waited_ms = tick_ms() - since_ms;
        if (waited_ms >= HELLO_WAIT_MS ||
            net_wait_readable(sock, HELLO_WAIT_MS - waited_ms) != 1)
            return opening;
        int seen = net_peek_bytes(sock, reinterpret_cast<char*>(head), HELLO_UDP_BYTES);
        if (seen <= 0)
            return opening;  // closed, or an error: the first send tells
        HelloVerdict verdict = hello_decode(head, seen, &opening.hello);
        if (verdict == HELLO_NONE) {
            opening.data_bytes = 1;
            return opening;
        }
        if (verdict != HELLO_PARTIAL) {
            opening.verdict = verdict;
            net_recv(sock, reinterpret_cast<char*>(head),
                     verdict == HELLO_VALID ? hello_length(opening.hello) : HELLO_BYTES);
            return opening;
        }
        // The magic so far: the rest is on its way.
        thread_sleep_ms(1);
    }
}
