/*
 * Writes probes and recognises them by size and magic. probe_decode goes through probe_answerable
 * first, so both apply the same test.
 */
#include "wire/probe.h"

#include "wire/big_endian.h"

#include <cstring>

static const unsigned char PROBE_MAGIC[PROBE_MAGIC_BYTES] = {0x89, 'R',  'W',  'P',
                                                             0x0D, 0x0A, 0x1A, 0x0A};

void probe_encode(const Probe& probe, unsigned char* bytes)
{
    std::memcpy(bytes, PROBE_MAGIC, PROBE_MAGIC_BYTES);
    put_big_endian(bytes + 8, probe.run, 4);
    put_big_endian(bytes + 12, probe.sequence, 4);
    put_big_endian(bytes + 16, probe.sent_us, 8);
}

bool probe_answerable(const unsigned char* bytes, int length)
{
    // The size is tested first, so memcmp never runs on a datagram shorter than the magic.
    return length >= PROBE_MIN_BYTES && length <= PROBE_MAX_BYTES &&
           std::memcmp(bytes, PROBE_MAGIC, PROBE_MAGIC_BYTES) == 0;
}

bool probe_decode(const unsigned char* bytes, int length, Probe* probe)
{
    // Past this check length is at least 24, which covers the last field, bytes 16 to 23. Here
    // bytes must hold all of these, not just the magic.
    if (!probe_answerable(bytes, length))
        return false;
    probe->run = static_cast<std::uint32_t>(big_endian(bytes + 8, 4));
    probe->sequence = static_cast<std::uint32_t>(big_endian(bytes + 12, 4));
    probe->sent_us = big_endian(bytes + 16, 8);
    return true;
}
