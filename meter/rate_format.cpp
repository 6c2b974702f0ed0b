#include "meter/rate_format.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

// A double is a binary fraction, so its only exact ties at the second decimal
// are n + 0.125, 0.375, 0.625 or 0.875: values whose eightfold is an odd
// integer. Any other value printf already rounds correctly to the nearest.
static bool is_exact_tie(double value)
{
    double eighths = value * 8.0;
    return std::fabs(eighths) < 9007199254740992.0 /* 2^53 */ &&
           eighths == std::floor(eighths) && std::fmod(eighths, 2.0) != 0.0;
}

void format_two_decimals(char* buffer, std::size_t size, int width, double value)
{
    if (std::isnan(value)) {
        std::snprintf(buffer, size, "%*s", width, "nan");
        return;
    }
    if (std::isinf(value)) {
        std::snprintf(buffer, size, "%*s", width, value < 0 ? "-inf" : "inf");
        return;
    }
    if (!is_exact_tie(value)) {
        std::snprintf(buffer, size, "%*.2f", width, value);
        return;
    }
    // value = eighths / 8 exactly, so value * 100 = eighths * 12.5 lies halfway
    // between two hundredths; step to the one farther from zero.
    std::int64_t eighths = static_cast<std::int64_t>(value * 8.0);
    std::int64_t magnitude = eighths < 0 ? -eighths : eighths;
    std::int64_t hundredths = (magnitude * 25 + 1) / 2;
    char digits[48];
    std::snprintf(digits, sizeof digits, "%s%" PRId64 ".%02" PRId64, eighths < 0 ? "-" : "",
                  hundredths / 100, hundredths % 100);
    std::snprintf(buffer, size, "%*s", width, digits);
}

const RateUnit* rate_unit_of(char letter)
{
    static const RateUnit units[] = {{'k', "kbit/s", 1e3}, {'m', "Mbit/s", 1e6},
                                     {'g', "Gbit/s", 1e9}};
    for (const RateUnit& unit : units) {
        if (unit.letter == letter)
            return &unit;
    }
    return nullptr;
}
