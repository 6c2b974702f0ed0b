// format_two_decimals agrees with an exact decimal reference: the value's
// whole decimal expansion (which glibc's printf gives to any precision),
// rounded half away from zero by hand. Input: 8 bytes of a double, or 4 of
// a float as the rates are.
#include "meter/rate_format.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static std::string reference_two_decimals(double value)
{
    static char exact[2048];
    std::snprintf(exact, sizeof exact, "%.1100f", value);
    std::string text(exact);
    bool negative = text[0] == '-';
    std::string digits = text.substr(negative ? 1 : 0);
    std::size_t point = digits.find('.');
    bool round_up = digits[point + 3] >= '5';
    std::string kept = digits.substr(0, point) + digits.substr(point + 1, 2);
    if (round_up) {
        int i = static_cast<int>(kept.size()) - 1;
        while (i >= 0 && kept[static_cast<std::size_t>(i)] == '9')
            kept[static_cast<std::size_t>(i--)] = '0';
        if (i < 0)
            kept.insert(0, "1");
        else
            ++kept[static_cast<std::size_t>(i)];
    }
    std::string result = kept.substr(0, kept.size() - 2) + "." + kept.substr(kept.size() - 2);
    return (negative ? "-" : "") + result;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    double value;
    if (size >= sizeof(double)) {
        std::memcpy(&value, data, sizeof value);
    } else if (size >= sizeof(float)) {
        float rate;
        std::memcpy(&rate, data, sizeof rate);
        value = static_cast<double>(rate);
    } else {
        return 0;
    }
    char text[2048];
    format_two_decimals(text, sizeof text, 0, value);
    if (!std::isfinite(value)) {
        const char* expected = std::isnan(value) ? "nan" : value < 0 ? "-inf" : "inf";
        if (std::strcmp(text, expected) != 0)
            std::abort();
        return 0;
    }
    if (reference_two_decimals(value) != text) {
        std::fprintf(stderr, "%.17g: got %s, want %s\n", value, text,
                     reference_two_decimals(value).c_str());
        std::abort();
    }
    return 0;
}
