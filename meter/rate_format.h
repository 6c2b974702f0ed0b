// Fixed two-decimal figures, as every rate and time in the reports shows them.
#pragma once

#include <cstddef>

// Writes value with two decimals, right-aligned in at least width characters,
// into buffer (size bytes; 64 holds any finite double of a float's range).
// Rounds half away from zero (976.625 gives 976.63), where printf's %.2f
// would round an exact tie to even. Infinities and NaN show as "inf",
// "-inf" and "nan", aligned like numbers.
void format_two_decimals(char* buffer, std::size_t size, int width, double value);

// A unit of -f: its letter ('k', 'm' or 'g'), its name as the text shows
// it, and the bits in one.
struct RateUnit {
    char letter;
    const char* name;
    double bits;
};

// The unit of letter; nullptr for any other letter (rates in bytes).
const RateUnit* rate_unit_of(char letter);
