// The hello: the 32 bytes a client begins its connection with when it asks
// for what a plain byte stream cannot say (the server sends, or both
// directions at once). A plain client sends none. All integers big-endian:
//   0-7    magic 0x89 'R' 'W' 'H' 0x0D 0x0A 0x1A 0x0A
//   8      version, 1
//   9      mode: 1 the server sends, 2 both directions
//   10-11  0
//   12-15  piece size in bytes
//   16-23  amount in bytes the server sends (0: not given)
//   24-27  milliseconds the server sends (0: not given)
//   28-31  0
#pragma once

#include <cstdint>

const int HELLO_BYTES = 32;
const int HELLO_MAGIC_BYTES = 8;
const unsigned char HELLO_FIRST_BYTE = 0x89;

enum HelloMode {
    HELLO_SERVER_SENDS = 1,
    HELLO_BOTH_WAYS = 2,
};

struct Hello {
    HelloMode mode;
    std::uint32_t piece_bytes;   // the client's -l: the server sends in these pieces
    std::uint64_t amount_bytes;  // the client's -m, as bytes; 0: not given
    std::uint32_t duration_ms;   // the client's -t, as ms; 0: not given
};

void hello_encode(const Hello& hello, unsigned char bytes[HELLO_BYTES]);

// What the first bytes of a connection are.
enum HelloVerdict {
    HELLO_NONE,     // data: they do not begin with the whole magic
    HELLO_PARTIAL,  // the magic so far: more bytes decide
    HELLO_VALID,    // a hello, in *hello
    HELLO_BAD,      // the magic, then a version, mode or piece size not understood
};

// Judges the first length bytes of a connection; a first byte other than
// HELLO_FIRST_BYTE decides at once.
HelloVerdict hello_decode(const unsigned char* bytes, int length, Hello* hello);
