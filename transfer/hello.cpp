/*
 * Turns a Hello into its fixed 32-byte form and judges received bytes as one. Encoder and decoder
 * share the magic, the version and the big-endian helpers but each spells out its own offsets, so
 * a field moved in one must move in the other.
 */
#include "transfer/hello.h"

#include "app/settings.h"

static const unsigned char MAGIC[HELLO_MAGIC_BYTES] = {0x89, 'R', 'W', 'H', 0x0D, 0x0A, 0x1A, 0x0A};
static const unsigned char VERSION = 1;

// Fills from the last byte back, so 1024 in 4 bytes becomes 00 00 04 00 on any host.
static void put_big_endian(unsigned char* at, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        at[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

static std::uint64_t big_endian(const unsigned char* at, int bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | at[i];
    return value;
}

void hello_encode(const Hello& hello, unsigned char bytes[HELLO_BYTES])
{
    // Zeroed first because bytes 10-11 and 28-31 are not written below.
    for (int i = 0; i < HELLO_BYTES; ++i)
        bytes[i] = 0;
    for (int i = 0; i < HELLO_MAGIC_BYTES; ++i)
        bytes[i] = MAGIC[i];
    bytes[8] = VERSION;
    bytes[9] = static_cast<unsigned char>(hello.mode);
    put_big_endian(bytes + 12, hello.piece_bytes, 4);
    put_big_endian(bytes + 16, hello.amount_bytes, 8);
    put_big_endian(bytes + 24, hello.duration_ms, 4);
}

HelloVerdict hello_decode(const unsigned char* bytes, int length, Hello* hello)
{
    // Compares only what has arrived: one wrong byte decides early, while a matching prefix, or no
    // bytes, falls through to HELLO_PARTIAL.
    for (int i = 0; i < length && i < HELLO_MAGIC_BYTES; ++i)
        if (bytes[i] != MAGIC[i])
            return HELLO_NONE;
    if (length < HELLO_BYTES)
        return HELLO_PARTIAL;
    // Checked before *hello is written, so it is filled only for HELLO_VALID.
    std::uint64_t piece_bytes = big_endian(bytes + 12, 4);
    if (bytes[8] != VERSION || (bytes[9] != HELLO_SERVER_SENDS && bytes[9] != HELLO_BOTH_WAYS) ||
        piece_bytes < 1 || piece_bytes > static_cast<std::uint64_t>(MAX_PIECE_BYTES))
        return HELLO_BAD;
    hello->mode = static_cast<HelloMode>(bytes[9]);
    hello->piece_bytes = static_cast<std::uint32_t>(piece_bytes);
    hello->amount_bytes = big_endian(bytes + 16, 8);
    hello->duration_ms = static_cast<std::uint32_t>(big_endian(bytes + 24, 4));
    return HELLO_VALID;
}
