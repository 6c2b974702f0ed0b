// The latency probe of -L, as the manual documents it: a datagram the client
// sends to the server's port, which any server sends straight back as it
// came. Big-endian:
//   0-7    magic 0x89 'R' 'W' 'P' 0x0D 0x0A 0x1A 0x0A
//   8-11   the client's run id
//   12-15  sequence, from 0
//   16-23  the send time in microseconds, on the client's own clock
//   24-    filler up to PROBE_MAX_BYTES, never looked at
// The server reads none of it but the magic. The first four bytes of the
// magic are never a session id (wire/datagram.h), so that a probe and a
// session's datagram cannot be taken for each other on the shared port.
#pragma once

#include <cstdint>

const int PROBE_MAGIC_BYTES = 8;
const int PROBE_MIN_BYTES = 24;
const int PROBE_MAX_BYTES = 64;
// The magic's first four bytes as a session id would read them.
const std::uint32_t PROBE_MAGIC_WORD = 0x89525750u;

struct Probe {
    std::uint32_t run;
    std::uint32_t sequence;
    std::uint64_t sent_us;
};

// Writes a probe of PROBE_MIN_BYTES into bytes.
void probe_encode(const Probe& probe, unsigned char* bytes);

// Whether a datagram of length bytes, of which bytes holds at least the
// first PROBE_MAGIC_BYTES (or all, when shorter), is one a server answers:
// the magic, and a probe's size.
bool probe_answerable(const unsigned char* bytes, int length);

// Reads an answer of length bytes; false when it is no probe.
bool probe_decode(const unsigned char* bytes, int length, Probe* probe);
