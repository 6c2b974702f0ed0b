// The datagrams of -u, as the manual documents them. Big-endian:
//   0-3    session id
//   4-11   sequence, from 0; all ones for an opening datagram, which only
//          tells the receiving end where the sender is
//   12-19  the sender's send time in microseconds, on its own monotonic clock
//   20-    filler, never looked at
#pragma once

#include <cstdint>

const int DATAGRAM_HEADER_BYTES = 20;
// The sizes a datagram may have: a header's, up to the largest payload of
// each family. The command line and the hello are held to them alike.
const int MIN_DATAGRAM_BYTES = DATAGRAM_HEADER_BYTES;
const int MAX_DATAGRAM_BYTES_IPV4 = 65507;
const int MAX_DATAGRAM_BYTES_IPV6 = 65527;
const std::uint64_t OPENING_SEQUENCE = ~static_cast<std::uint64_t>(0);

struct DatagramHeader {
    std::uint32_t session;
    std::uint64_t sequence;
    std::uint64_t sent_us;
};

// Writes the header into the first DATAGRAM_HEADER_BYTES of bytes.
void datagram_encode(const DatagramHeader& header, unsigned char* bytes);

// Reads the header of a datagram of length bytes; false when it is shorter
// than a header.
bool datagram_decode(const unsigned char* bytes, int length, DatagramHeader* header);
