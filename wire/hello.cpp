/*
 * Turns a Hello into bytes at fixed offsets and judges bytes that may still be arriving.
 * hello_decode keeps no state, so it can be called again from the start of the buffer as more
 * comes in. It checks the magic, then the length the mode calls for, then the values, and writes
 * *hello only for HELLO_VALID.
 */
#include "wire/hello.h"

#include "wire/big_endian.h"
#include "wire/datagram.h"

static const unsigned char MAGIC[HELLO_MAGIC_BYTES] = {0x89, 'R', 'W', 'H', 0x0D, 0x0A, 0x1A, 0x0A};
static const unsigned char VERSION = 1;

int hello_length(const Hello& hello)
{
    return hello.mode == HELLO_UDP ? HELLO_UDP_BYTES : HELLO_BYTES;
}

void hello_encode(const Hello& hello, unsigned char bytes[HELLO_UDP_BYTES])
{
    // Clears all 48 bytes, so the buffer needs that room even for a 32-byte hello, and the unused
    // bytes go out as 0.
    for (int i = 0; i < HELLO_UDP_BYTES; ++i)
        bytes[i] = 0;
    for (int i = 0; i < HELLO_MAGIC_BYTES; ++i)
        bytes[i] = MAGIC[i];
    bytes[8] = VERSION;
    bytes[9] = static_cast<unsigned char>(hello.mode);
    put_big_endian(bytes + 12, hello.piece_bytes, 4);
    put_big_endian(bytes + 16, hello.amount_bytes, 8);
    put_big_endian(bytes + 24, hello.duration_ms, 4);
    if (hello.mode != HELLO_UDP)
        return;
    bytes[11] = hello.server_sends_datagrams ? 1 : 0;
    put_big_endian(bytes + 32, hello.bits_per_second, 8);
    put_big_endian(bytes + 40, hello.session, 4);
    put_big_endian(bytes + 44, hello.udp_port, 2);
}

HelloVerdict hello_decode(const unsigned char* bytes, int length, Hello* hello)
{
    // Compares only what has arrived: no bytes at all, or a correct start of the magic, ends in
    // HELLO_PARTIAL below.
    for (int i = 0; i < length && i < HELLO_MAGIC_BYTES; ++i)
        if (bytes[i] != MAGIC[i])
            return HELLO_NONE;
    // Until byte 9 is there the shorter length applies, which cannot be met yet either. With mode
    // 3, 32 bytes are still partial.
    bool udp = length > 9 && bytes[9] == HELLO_UDP;
    if (length < (udp ? HELLO_UDP_BYTES : HELLO_BYTES))
        return HELLO_PARTIAL;
    std::uint64_t piece_bytes = big_endian(bytes + 12, 4);
    bool size_fits = udp ? piece_bytes >= MIN_DATAGRAM_BYTES && piece_bytes <= MAX_DATAGRAM_BYTES_IPV6
                         : piece_bytes >= 1 && piece_bytes <= static_cast<std::uint64_t>(MAX_PIECE_BYTES);
    if (bytes[8] != VERSION ||
        (bytes[9] != HELLO_SERVER_SENDS && bytes[9] != HELLO_BOTH_WAYS && !udp) || !size_fits)
        return HELLO_BAD;
    hello->mode = static_cast<HelloMode>(bytes[9]);
    hello->piece_bytes = static_cast<std::uint32_t>(piece_bytes);
    hello->amount_bytes = big_endian(bytes + 16, 8);
    hello->duration_ms = static_cast<std::uint32_t>(big_endian(bytes + 24, 4));
    // Only bit 0 counts; the other bits of byte 11 are ignored.
    hello->server_sends_datagrams = udp && (bytes[11] & 1) != 0;
    hello->bits_per_second = udp ? big_endian(bytes + 32, 8) : 0;
    hello->session = udp ? static_cast<std::uint32_t>(big_endian(bytes + 40, 4)) : 0;
    hello->udp_port = udp ? static_cast<std::uint16_t>(big_endian(bytes + 44, 2)) : 0;
    return HELLO_VALID;
}
