#include "meter/meter.h"

#include "tests/unit/fakes.h"
#include "move/deadline.h"

#include <cinttypes>
#include <gtest/gtest.h>
#include <string>

static const char* const CLOSING = "\nDone. %" PRId64 " Kb transferred in %s seconds.\n";
static const char* const NO_PEAK = "\nPeek CPS         0.00  KPS:     0.00  MPS: 0.00    ";

class Meter : public ::testing::Test {
protected:
    void start_at(std::uint32_t tick)
    {
        fake_tick_now = tick;
        fake_console_output.clear();
        meter_start();
    }
    void add_at(std::uint32_t tick, std::int32_t bytes)
    {
        fake_tick_now = tick;
        meter_add(bytes);
    }
    std::string take_output()
    {
        std::string output = fake_console_output;
        fake_console_output.clear();
        return output;
    }
};

TEST_F(Meter, ProgressLineIsDueAtOneSecondNotBefore)
{
    start_at(0);
    add_at(500, 1024);
    add_at(999, 1024);
    EXPECT_EQ(take_output(), "");
    add_at(1000, 1);  // the triggering call's bytes count too
    EXPECT_EQ(take_output(), "\r---> CPS      2049.00  KPS:     2.00  MPS: 0.00    ");
    // The next interval runs from the line just printed.
    add_at(1999, 1024);
    EXPECT_EQ(take_output(), "");
    add_at(2000, 1024);
    EXPECT_EQ(take_output(), "\r---> CPS      2048.00  KPS:     2.00  MPS: 0.00    ");
}

TEST_F(Meter, ASendersLinesKeepToWholeIntervalsFromItsStartAReceiversFollowTheLastLine)
{
    // Ticks of calls that come late: a line late by 7 ms, then 300 ms, then
    // by more than a whole interval.
    const std::uint32_t calls[] = {1007, 1999, 2000, 3300, 3999, 4000, 6500, 6999, 7000};
    struct Case {
        bool sending;
        const char* lines;  // a line's tick as '|', a call's without one as '.'
    } cases[] = {
        {true, "|.||.||.|"},
        {false, "|..|..|.."},
    };
    for (const Case& c : cases) {
        start_at(0);
        // No socket: the sender counts what its calls handed over.
        meter_watch(NET_INVALID_SOCKET, c.sending, 1);
        std::string seen;
        for (std::uint32_t tick : calls) {
            add_at(tick, 1000);
            seen += take_output().empty() ? '.' : '|';
        }
        EXPECT_EQ(seen, c.lines) << (c.sending ? "sender" : "receiver");
    }
}

TEST_F(Meter, ASendersWaitEndsWhenItsNextLineIsDue)
{
    start_at(0);
    meter_watch(NET_INVALID_SOCKET, true, 1);
    add_at(1010, 1000);
    take_output();
    fake_tick_now = 1500;
    EXPECT_EQ(meter_ms_to_report(), 500u);
    fake_tick_now = 2000;
    EXPECT_EQ(meter_ms_to_report(), 0u);
    meter_report_if_due();
    EXPECT_EQ(take_output(), "\r---> CPS         0.00  KPS:     0.00  MPS: 0.00    ");
    EXPECT_EQ(meter_ms_to_report(), 1000u);
    // Counting what was handed over, a sender's buffers draining are no news.
    EXPECT_EQ(meter_drain_clock().ms_to_report(), ~static_cast<std::uint32_t>(0));
}

TEST_F(Meter, RateLineShowsThreeUnitsInTheirWidths)
{
    start_at(0);
    add_at(1000, 1048576);
    EXPECT_EQ(take_output(), "\r---> CPS   1048576.00  KPS:  1024.00  MPS: 1.00    ");
    // A wider figure widens the line; nothing is cut.
    add_at(2000, 2000000000);
    EXPECT_EQ(take_output(), "\r---> CPS 2000000000.00  KPS: 1953125.00  MPS: 1907.35    ");
}

TEST_F(Meter, RateIsRoundedToFloatOnlyWhenStored)
{
    start_at(0);
    add_at(1000, 16777217);  // 2^24 + 1 is no float: it rounds to 2^24
    EXPECT_EQ(take_output(), "\r---> CPS  16777216.00  KPS: 16384.00  MPS: 16.00    ");
    add_at(4000, 1);  // a stall: the line averages over all of it
    EXPECT_EQ(take_output(), "\r---> CPS         0.33  KPS:     0.00  MPS: 0.00    ");
}

TEST_F(Meter, PeakIsTheHighestProgressRate)
{
    start_at(0);
    add_at(1000, 3000);
    add_at(2000, 5000);
    add_at(3000, 4000);
    take_output();
    fake_tick_now = 3000;
    report_summary(12000, CLOSING);
    EXPECT_EQ(take_output(),
              "\nAvrg CPS      4000.00  KPS:     3.91  MPS: 0.00    "
              "\nPeek CPS      5000.00  KPS:     4.88  MPS: 0.00    "
              "\nDone. 11 Kb transferred in 3.00 seconds.\n\n\n");
}

TEST_F(Meter, PeakStartsAgainWithEachConnection)
{
    start_at(0);
    add_at(1000, 9000);
    start_at(5000);
    add_at(5999, 1000);
    fake_tick_now = 5999;
    report_summary(1000, CLOSING);
    EXPECT_NE(take_output().find(NO_PEAK), std::string::npos);
}

TEST_F(Meter, ElapsedTimesSurviveTheTickWrapping)
{
    start_at(0xFFFFFF00u);
    add_at(743, 1000);  // 999 ms after the start, across the wrap
    EXPECT_EQ(take_output(), "");
    add_at(744, 1000);
    EXPECT_EQ(take_output(), "\r---> CPS      2000.00  KPS:     1.95  MPS: 0.00    ");
    fake_tick_now = 1744;
    report_summary(2000, CLOSING);
    EXPECT_NE(take_output().find("in 2.00 seconds."), std::string::npos);
}

TEST_F(Meter, SummaryOfAShortConnection)
{
    start_at(100);
    fake_tick_now = 1105;  // 1005 ms; the single-precision 0.001 makes it 1.01 s
    report_summary(2048, CLOSING);
    EXPECT_EQ(take_output(),
              std::string("\nAvrg CPS      2037.81  KPS:     1.99  MPS: 0.00    ") + NO_PEAK +
                  "\nDone. 2 Kb transferred in 1.01 seconds.\n\n\n");
}

TEST_F(Meter, KilobytesAndSecondsInTheClosingLine)
{
    struct Case {
        std::int64_t total_bytes;
        std::uint32_t elapsed_ms;
        const char* closing;
    };
    const Case cases[] = {
        {1023, 125, "\nDone. 0 Kb transferred in 0.13 seconds.\n"},
        {1024, 1000, "\nDone. 1 Kb transferred in 1.00 seconds.\n"},
        {104857600, 875, "\nDone. 102400 Kb transferred in 0.88 seconds.\n"},
        {4299161600, 4000, "\nDone. 4198400 Kb transferred in 4.00 seconds.\n"},
    };
    for (const Case& c : cases) {
        start_at(0);
        fake_tick_now = c.elapsed_ms;
        report_summary(c.total_bytes, CLOSING);
        std::string output = take_output();
        EXPECT_NE(output.find(std::string(c.closing) + "\n\n"), std::string::npos) << output;
    }
}

TEST_F(Meter, AverageOverNoTimeIsInfiniteOrNotANumber)
{
    start_at(7);
    report_summary(1024, CLOSING);
    EXPECT_EQ(take_output(),
              std::string("\nAvrg CPS          inf  KPS:      inf  MPS:  inf    ") + NO_PEAK +
                  "\nDone. 1 Kb transferred in 0.00 seconds.\n\n\n");
    start_at(7);
    report_summary(0, CLOSING);
    EXPECT_EQ(take_output(),
              std::string("\nAvrg CPS          nan  KPS:      nan  MPS:  nan    ") + NO_PEAK +
                  "\nDone. 0 Kb transferred in 0.00 seconds.\n\n\n");
}

TEST_F(Meter, TotalBeyondFloatPrecisionIsRoundedForTheAverage)
{
    start_at(0);
    fake_tick_now = 1000;
    report_summary(16777217, CLOSING);  // the float total is 2^24
    EXPECT_EQ(take_output().substr(0, 30), "\nAvrg CPS  16777216.00  KPS: 1");
}

// A timed run sends or receives while time_left holds for the tick the
// meter read after each call.
TEST(Deadline, EndsAtTheDurationOnTheMetersTickAcrossAWrap)
{
    struct Case {
        std::uint32_t start;
        std::uint32_t now;
        bool left;
    };
    const std::uint32_t two_seconds = 2000;
    const Case cases[] = {
        {0, 0, true},
        {0, 1999, true},
        {0, 2000, false},  // exactly the duration ends the run
        {0, 2001, false},
        {0xFFFFFC00u, 975, true},  // 1999 ms, across the wrap
        {0xFFFFFC00u, 976, false},
        {5000, 0x80000000u, false},  // a long stall in one send
    };
    for (const Case& c : cases) {
        fake_tick_now = c.start;
        std::uint32_t start = meter_start();
        fake_tick_now = c.now;
        std::uint32_t now = meter_add(1);
        EXPECT_EQ(time_left(now, start, two_seconds), c.left) << c.start << " " << c.now;
    }
}
