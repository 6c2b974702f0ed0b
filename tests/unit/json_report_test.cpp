/*
 * Checks the JSON output from its smallest parts up to whole records, then the TCP figures that
 * intervals report. The string and float writers are called directly. The record tests switch the
 * global report to JSON_REPORT, drive the meter by moving the fake tick, and compare all the text
 * the fake console gathered. The TCP tests need neither clock nor console, as they pass kernel
 * totals straight to the functions that turn them into differences.
 */
#include "meter/json_text.h"
#include "meter/meter.h"
#include "meter/report.h"
#include "platform/net.h"

#include "tests/unit/fakes.h"

#include <cinttypes>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>

static std::string as_json_string(const std::string& bytes)
{
    std::string out;
    json_append_string(&out, bytes.data(), bytes.size());
    return out;
}

TEST(JsonString, EscapesWhatJsonRequiresAndReplacesEachInvalidByte)
{
    // The input is a std::string so that it can hold a NUL byte; the case that does gives its
    // length of 4, since a bare literal would end at once.
    struct Case {
        std::string input;
        const char* expected;
    };
    // EF BF BD is U+FFFD, the replacement character, written once per invalid byte and not once
    // per broken sequence: the two bytes E2 82 give two of them, and the A after them survives.
    const Case cases[] = {
        {"host.example", "\"host.example\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("\x00\x01\n\x1f", 4), "\"\\u0000\\u0001\\u000a\\u001f\""},
        {"\x7f ~", "\"\x7f ~\""},                             // DEL needs no escape
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"\xff", "\"\xef\xbf\xbd\""},
        {"\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},         // lone continuation bytes
        {"\xe2\x82" "A", "\"\xef\xbf\xbd\xef\xbf\xbd" "A\""},  // a cut-short sequence, byte by byte
        {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},         // cut short by the end
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},         // overlong '/'
        {"\xe0\x9f\xbf", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // overlong
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate
        {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // past U+10FFFF
        {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},         // U+10FFFF itself
    };
    for (const Case& c : cases)
        EXPECT_EQ(as_json_string(c.input), c.expected) << c.expected;
}

TEST(JsonFloat, ReadsBackExactlyAndNonFiniteIsNull)
{
    // Zero, a power of two, two values with no exact binary form, and the largest and smallest
    // normal floats: too few digits written would make one of the inexact ones read back as a
    // neighbour.
    const float values[] = {0.0f, 1048576.0f, 0.1f, 123456.789f, 3.40282347e38f, 1.17549435e-38f};
    for (float value : values) {
        std::string text;
        json_append_float(&text, value);
        EXPECT_EQ(std::strtof(text.c_str(), nullptr), value) << text;
    }
    std::string text;
    json_append_float(&text, 1048576.0f);
    EXPECT_EQ(text, "1048576");
    text.clear();
    json_append_float(&text, std::numeric_limits<float>::infinity());
    // The writer appends to what is there, so the space keeps the two results apart.
    text += ' ';
    json_append_float(&text, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(text, "null null");
}

// The report pointer is shared by the whole process. TearDown puts the text report back even after
// a failed assertion, so later tests don't inherit JSON.
class JsonReport : public ::testing::Test {
protected:
    void SetUp() override { report = &JSON_REPORT; }
    void TearDown() override { report = &TEXT_REPORT; }
};

TEST_F(JsonReport, TheMeterReportsIntervalsAndTheSummaryAsRecords)
{
    // The clock and CPU times start above zero, so a record that gave raw readings instead of
    // differences from meter_start would fail.
    fake_tick_now = 5000;
    fake_cpu_user_s = 10.0;
    fake_cpu_system_s = 20.0;
    meter_start();
    fake_console_output.clear();
    // The tick moves before the bytes are added, because meter_add itself writes the record once
    // an interval has passed. 1250000 bytes in 1250 ms make 1000000 bytes per second.
    fake_tick_now = 6250;
    meter_add(1250000);
    // No socket watched: the kernel's figures are null, never 0.
    EXPECT_EQ(fake_console_output,
              "{\"event\":\"interval\",\"connection\":1,\"elapsed_ms\":1250,\"interval_ms\":1250,"
              "\"bytes\":1250000,\"bytes_per_second\":1000000,\"retransmits\":null,"
              "\"rtt_us\":null,\"rtt_var_us\":null,\"cwnd_bytes\":null}\n");
    fake_console_output.clear();
    // Only 250 ms after the last record, so this byte writes none: the output compared below holds
    // the summary alone.
    fake_tick_now = 6500;
    meter_add(1);
    fake_tick_now = 7500;
    fake_cpu_user_s = 10.25;
    fake_cpu_system_s = 21.5;
    // The average comes from the total passed in, not from the metered bytes: 1750000 bytes in
    // 2500 ms is 700000 per second. The peak stays that of the one full interval. The format
    // argument must leave no trace in the record.
    report_summary(1250001 + 499999, "unused %" PRId64 " %s");
    EXPECT_EQ(fake_console_output,
              "{\"event\":\"summary\",\"connection\":1,\"bytes\":1750000,\"elapsed_ms\":2500,"
              "\"average_bytes_per_second\":700000,\"peak_bytes_per_second\":1000000,"
              "\"retransmits\":null,\"cpu_user_s\":0.250000,\"cpu_system_s\":1.500000}\n");
}

TEST_F(JsonReport, AnErrorRecordCarriesTheLineWithoutItsBreaks)
{
    fake_console_output.clear();
    // The line breaks at both ends go, while the full stop stays. NO_ERROR_CODE gives a null code
    // and no reason field at all.
    report_error("recv", 104, "\nERROR - recv() failed %d.\n", 104);
    report_error("allocate", NO_ERROR_CODE, "ERROR: Failed to allocate a buffer of %d bytes.\n", 9);
    // A code comes with its meaning in the system's words.
    char reason[NET_ERROR_TEXT_SIZE];
    // The wording differs between systems, so it is asked for here, not spelled out. It must not
    // be empty, or the comparison would prove nothing about the reason.
    net_error_text(104, reason);
    ASSERT_NE(reason[0], '\0');
    EXPECT_EQ(fake_console_output,
              "{\"event\":\"error\",\"call\":\"recv\",\"code\":104,"
              "\"message\":\"ERROR - recv() failed 104.\",\"reason\":\"" + std::string(reason) +
              "\"}\n"
              "{\"event\":\"error\",\"call\":\"allocate\",\"code\":null,"
              "\"message\":\"ERROR: Failed to allocate a buffer of 9 bytes.\"}\n");
}

TEST(TcpFigures, WindowInBytesAndRetransmitsAsADifferenceThatNeverGoesBelowZero)
{
    TcpKernelRecord record = {};
    record.total_retransmits = 17;
    record.rtt_us = 2500;
    record.rtt_var_us = 300;
    record.send_cwnd = 10;
    record.send_mss = 1448;
    record.receive_rtt_us = 0;

    // Retransmits are the total less the one at the interval's start, 17 - 12 = 5. The window is
    // kept in segments, so 10 of 1448 bytes make 14480.
    TcpFigures sender = tcp_interval_figures(&record, 12, true);
    EXPECT_EQ(sender.retransmits.value, 5);
    EXPECT_EQ(sender.rtt_us.value, 2500);
    EXPECT_EQ(sender.rtt_var_us.value, 300);
    EXPECT_EQ(sender.cwnd_bytes.value, 14480);
    EXPECT_TRUE(sender.retransmits.known && sender.rtt_us.known && sender.rtt_var_us.known &&
                sender.cwnd_bytes.known);

    // A receiver has no retransmits and no window; its round trip is its own
    // estimate, when it has one.
    TcpFigures receiver = tcp_interval_figures(&record, 17, false);
    // The total equals the earlier one, yet the figure is unknown and not 0. A receive_rtt_us of 0
    // means no estimate, and the sender's 2500 must not stand in for it.
    EXPECT_FALSE(receiver.retransmits.known);
    EXPECT_FALSE(receiver.rtt_us.known);
    EXPECT_FALSE(receiver.rtt_var_us.known);
    EXPECT_FALSE(receiver.cwnd_bytes.known);
    record.receive_rtt_us = 900;
    receiver = tcp_interval_figures(&record, 17, false);
    EXPECT_TRUE(receiver.rtt_us.known);
    EXPECT_EQ(receiver.rtt_us.value, 900);

    // A total read smaller than the one before, and no record at all.
    EXPECT_EQ(retransmits_since(20, 17), 0);
    // The earlier total comes first. Going from 20 to 17 gives 0 and not the wrapped 4294967293,
    // while totals near the top of 32 bits still subtract to 15.
    EXPECT_EQ(retransmits_since(0xFFFFFFF0u, 0xFFFFFFFFu), 15);
    TcpFigures none = tcp_interval_figures(nullptr, 0, true);
    EXPECT_FALSE(none.retransmits.known || none.rtt_us.known || none.rtt_var_us.known ||
                 none.cwnd_bytes.known);
}

TEST(TcpFigures, AcknowledgedBytesSinceTheLastIntervalNeverGoBack)
{
    struct Case {
        std::uint64_t before, acked;  // totals at the interval's start and now
        std::int64_t counted;
        std::uint64_t after;          // the next interval's start
    } cases[] = {
        {1000, 1000, 0, 1000},
        {1000, 12001000, 12000000, 12001000},
        // A hello sent before the start and still on its way.
        {1040, 1000, 0, 1040},
        {0, 0x1FFFFFFFFull, 0x1FFFFFFFFll, 0x1FFFFFFFFull},  // beyond 32 bits
    };
    for (const Case& c : cases) {
        // A copy, because acked_since also moves the start on for the next interval.
        std::uint64_t before = c.before;
        EXPECT_EQ(acked_since(&before, c.acked), c.counted) << c.before << " " << c.acked;
        // The start never moves back. Left at 1040 when only 1000 are acknowledged, it keeps the
        // hello's last 40 bytes out of the next interval too: a later total of 1540 would count
        // 500.
        EXPECT_EQ(before, c.after);
    }
}
