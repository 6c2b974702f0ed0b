#include "meter/rate_format.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>

static std::string two_decimals(double value, int width = 0)
{
    char text[64];
    format_two_decimals(text, sizeof text, width, value);
    return text;
}

TEST(FormatTwoDecimals, RoundsHalfAwayFromZero)
{
    struct Case {
        double value;
        const char* expected;
    };
    const Case cases[] = {
        {976.625, "976.63"},   // exact tie; printf's %.2f gives 976.62
        {0.125, "0.13"},       // exact tie, rounds up where printf goes to even (0.12)
        {0.375, "0.38"},
        {2.875, "2.88"},
        {-0.125, "-0.13"},
        {-976.625, "-976.63"},
        {1.005, "1.00"},       // the double lies just below the tie
        {1.015, "1.01"},       // likewise
        {0.994999, "0.99"},
        {0.995, "0.99"},       // below the tie as a double
        {0.9951, "1.00"},
        {1048576.0, "1048576.00"},
        {0.0, "0.00"},
        {1125899906842623.875, "1125899906842623.88"},  // a tie at 2^50
        {3.4028234663852886e38, "340282346638528859811704183484516925440.00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(two_decimals(c.value), c.expected) << c.value;
}

TEST(FormatTwoDecimals, RightAlignsAndNeverCuts)
{
    EXPECT_EQ(two_decimals(1024.0, 8), " 1024.00");
    EXPECT_EQ(two_decimals(976.625, 12), "      976.63");
    EXPECT_EQ(two_decimals(1234567890.0, 12), "1234567890.00");
    EXPECT_EQ(two_decimals(12.5, 4), "12.50");
}

TEST(FormatTwoDecimals, NonFiniteValuesAreWordsAlignedLikeNumbers)
{
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(two_decimals(inf, 12), "         inf");
    EXPECT_EQ(two_decimals(-inf, 8), "    -inf");
    // 0.0 / 0.0 on x86 is a NaN with its sign bit set, which printf shows as "-nan".
    EXPECT_EQ(two_decimals(-std::nan(""), 4), " nan");
    EXPECT_EQ(two_decimals(std::nan(""), 0), "nan");
}
