// Integers on the wire, most significant byte first.
#pragma once

#include <cstdint>

// Fills from the last byte back and drops bits above the width: 0x1234 in 2 bytes gives 0x12,
// 0x34, in 1 byte 0x34.
inline void put_big_endian(unsigned char* at, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        at[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

inline std::uint64_t big_endian(const unsigned char* at, int bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | at[i];
    return value;
}
