// The hello: the 32 bytes a client begins its connection with when it asks
// for what a plain byte stream cannot say (the server sends, both
// directions at once, or datagrams). A plain client sends none. All
// integers big-endian:
//   0-7    magic 0x89 'R' 'W' 'H' 0x0D 0x0A 0x1A 0x0A
//   8      version, 1
//   9      mode: 1 the server sends, 2 both directions, 3 UDP
//   10-11  0; in mode 3, bit 0 of byte 11: the server sends the datagrams
//   12-15  piece size in bytes (mode 3: the datagram size)
//   16-23  amount in bytes the server sends (0: not given)
//   24-27  milliseconds the server sends (0: not given)
//   28-31  0
// and in mode 3, 16 more:
//   32-39  bits per second (0: as fast as it goes)
//   40-43  the session id, the client's choice
//   44-45  the client's UDP port
//   46-47  0
#pragma once

#include <cstdint>

const int HELLO_BYTES = 32;
// The largest piece a client may send in, or ask to be sent in: the
// command line's bound and the hello's alike.
const int MAX_PIECE_BYTES = 16777216;  // 16 MiB
const int HELLO_UDP_BYTES = 48;  // mode 3's length
const int HELLO_MAGIC_BYTES = 8;
const unsigned char HELLO_FIRST_BYTE = 0x89;

// How long a sending server (-s -R) waits for a hello before it serves a
// client that sends none, such as nc, as its own -m or -t say (ms).
const std::uint32_t HELLO_WAIT_MS = 500;

enum HelloMode {
    HELLO_SERVER_SENDS = 1,
    HELLO_BOTH_WAYS = 2,
    HELLO_UDP = 3,
};

struct Hello {
    HelloMode mode;
    std::uint32_t piece_bytes;   // the client's -l: the server sends in these pieces
    std::uint64_t amount_bytes;  // the client's -m, as bytes; 0: not given
    std::uint32_t duration_ms;   // the client's -t, as ms; 0: not given
    // Mode 3 alone:
    bool server_sends_datagrams; // -u -R
    std::uint64_t bits_per_second;
    std::uint32_t session;
    std::uint16_t udp_port;      // in host order
};

// Its length on the wire: HELLO_BYTES, or HELLO_UDP_BYTES in mode 3.
int hello_length(const Hello& hello);

// Writes hello_length(hello) bytes.
void hello_encode(const Hello& hello, unsigned char bytes[HELLO_UDP_BYTES]);

// What the first bytes of a connection are.
enum HelloVerdict {
    HELLO_NONE,     // data: they do not begin with the whole magic
    HELLO_PARTIAL,  // the magic so far: more bytes decide
    HELLO_VALID,    // a hello, in *hello
    HELLO_BAD,      // the magic, then a version, mode or piece size not understood
};

// Judges the first length bytes of a connection; a first byte other than
// HELLO_FIRST_BYTE decides at once. A valid hello took hello_length bytes.
HelloVerdict hello_decode(const unsigned char* bytes, int length, Hello* hello);
