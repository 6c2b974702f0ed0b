// Whatever a connection's first bytes are, they are a hello, part of one,
// a bad one or data, never a crash: a first byte other than the magic's is
// data at once, a valid hello says what encodes to the same bytes, and no
// judgement changes as more bytes of it come. Input: the first bytes.
#include "wire/hello.h"

#include <cstdlib>
#include <cstring>

static void check(bool condition)
{
    if (!condition)
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    int length = size > 64 ? 64 : static_cast<int>(size);
    Hello hello;
    HelloVerdict verdict = hello_decode(data, length, &hello);
    if (length > 0 && data[0] != HELLO_FIRST_BYTE)
        check(verdict == HELLO_NONE);
    if (verdict == HELLO_PARTIAL)
        check(length < HELLO_UDP_BYTES);
    // A judgement once made holds for every longer prefix.
    for (int prefix = 1; prefix < length; ++prefix) {
        Hello shorter;
        HelloVerdict early = hello_decode(data, prefix, &shorter);
        if (early != HELLO_PARTIAL)
            check(early == verdict);
    }
    if (verdict == HELLO_VALID) {
        unsigned char again[HELLO_UDP_BYTES];
        hello_encode(hello, again);
        Hello decoded;
        check(hello_decode(again, hello_length(hello), &decoded) == HELLO_VALID);
        check(decoded.mode == hello.mode && decoded.piece_bytes == hello.piece_bytes &&
              decoded.amount_bytes == hello.amount_bytes &&
              decoded.duration_ms == hello.duration_ms &&
              decoded.server_sends_datagrams == hello.server_sends_datagrams &&
              decoded.bits_per_second == hello.bits_per_second &&
              decoded.session == hello.session && decoded.udp_port == hello.udp_port);
        // The fields the hello carries, and its magic and version, byte for byte.
        check(std::memcmp(again, data, 10) == 0 && std::memcmp(again + 12, data + 12, 16) == 0);
        if (hello.mode == HELLO_UDP)
            check(std::memcmp(again + 32, data + 32, 14) == 0);
    }
    return 0;
}
