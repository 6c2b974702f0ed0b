/*
 * Packs the three header fields back to back without padding, 4 + 8 + 8 = 20 bytes, and reads them
 * from the same offsets once length covers them all.
 */
#include "wire/datagram.h"

#include "wire/big_endian.h"

void datagram_encode(const DatagramHeader& header, unsigned char* bytes)
{
    put_big_endian(bytes, header.session, 4);
    put_big_endian(bytes + 4, header.sequence, 8);
    put_big_endian(bytes + 12, header.sent_us, 8);
}

bool datagram_decode(const unsigned char* bytes, int length, DatagramHeader* header)
{
    if (length < DATAGRAM_HEADER_BYTES)
        return false;
    header->session = static_cast<std::uint32_t>(big_endian(bytes, 4));
    header->sequence = big_endian(bytes + 4, 8);
    header->sent_us = big_endian(bytes + 12, 8);
    return true;
}
