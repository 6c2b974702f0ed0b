/*
 * Pins the exact text of the ready and summary lines and what their decoders accept. An encoder
 * fills the caller's buffer of CONTROL_LINE_BYTES, newline included. A decoder is told what to
 * expect, either a session number or whether the line is a receiver's, and answers false on a
 * mismatch. The last test writes its lines by hand, so that it can hold values an encoder would
 * not be given.
 */
#include "wire/control_line.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

TEST(ControlLine, TheReadyLineOfOneSessionAndNoOther)
{
    char line[CONTROL_LINE_BYTES];
    // 4000000000 lies above the signed 32-bit maximum of 2147483647, so a session that passed
    // through an int would show up as a negative number.
    control_ready_line(4000000000u, line);
    EXPECT_STREQ(line, "{\"event\":\"ready\",\"session\":4000000000}\n");
    // Cuts off the closing newline, so the decoder sees the bare object; the summaries below are
    // decoded with theirs still on.
    line[std::strlen(line) - 1] = '\0';
    EXPECT_TRUE(control_ready_decode(line, 4000000000u));
    EXPECT_FALSE(control_ready_decode(line, 7));
    // The session matches here, so the event name alone has to get the line refused.
    EXPECT_FALSE(control_ready_decode("{\"event\":\"summary\",\"session\":7}", 7));
}

TEST(ControlLine, SummariesAsTheManualGivesThemAndBack)
{
    // The leading true marks a receiver's summary, which has the loss, order and jitter fields
    // that a sender's lacks.
    SessionSummary received = {true, 7, 1400000, 10250, 125000.0, 1000, 1002, 3, 1, 2, 0.0125, 5};
    char line[CONTROL_LINE_BYTES];
    control_summary_line(received, line);
    EXPECT_STREQ(line, "{\"event\":\"summary\",\"session\":7,\"bytes\":1400000,\"elapsed_ms\":10250,"
                       "\"peak_bytes_per_second\":125000,\"datagrams\":1000,\"expected\":1002,"
                       "\"lost\":3,\"out_of_order\":1,\"duplicates\":2,\"jitter_ms\":0.013,"
                       "\"stray\":5}\n");
    SessionSummary read;
    ASSERT_TRUE(control_summary_decode(line, true, &read));
    EXPECT_EQ(read.session, 7u);
    EXPECT_EQ(read.bytes, 1400000);
    EXPECT_EQ(read.elapsed_ms, 10250u);
    EXPECT_EQ(read.expected, 1002);
    EXPECT_EQ(read.lost, 3);
    EXPECT_EQ(read.stray, 5);
    // Jitter is written to three decimals, so 0.0125 goes out as 0.013 and the rounded value is
    // what comes back.
    EXPECT_DOUBLE_EQ(read.jitter_ms, 0.013);

    // With false in front, the line ends after datagrams: the zeros from expected to stray are
    // left out, not written as 0.
    SessionSummary sent = {false, 7, 2800, 2000, 1400.0, 2, 0, 0, 0, 0, 0.0, 0};
    control_summary_line(sent, line);
    EXPECT_STREQ(line, "{\"event\":\"summary\",\"session\":7,\"bytes\":2800,\"elapsed_ms\":2000,"
                       "\"peak_bytes_per_second\":1400,\"datagrams\":2}\n");
    ASSERT_TRUE(control_summary_decode(line, false, &read));
    EXPECT_EQ(read.datagrams, 2);
    // A sender's line is no receiver's.
    EXPECT_FALSE(control_summary_decode(line, true, &read));
}

// What a peer may write: a count that is negative, fractional, beyond its
// type or no number at all is refused, never taken.
TEST(ControlLine, ASummaryWithAFieldOutOfItsRangeIsRefused)
{
    // Every other field of a receiver's line, each with a valid value, so that the outcome of a
    // case hangs on bytes alone.
    const std::string base = "\"elapsed_ms\":10,\"peak_bytes_per_second\":0,\"datagrams\":1,"
                             "\"expected\":1,\"lost\":0,\"out_of_order\":0,\"duplicates\":0,"
                             "\"jitter_ms\":0,\"stray\":0}";
    // The largest count taken is 9000000000000000. It and the refused 9000000000000001 both lie
    // below 2^53, so even a double tells them apart.
    struct Case {
        const char* bytes;
        bool taken;
    } cases[] = {
        {"1400", true},
        {"-1", false},
        {"1.5", false},
        {"1e300", false},
        {"9000000000000000", true},
        {"9000000000000001", false},
        {"nan", false},
        {"x", false},
    };
    for (const Case& c : cases) {
        std::string line =
            std::string("{\"event\":\"summary\",\"session\":7,\"bytes\":") + c.bytes + "," + base;
        SessionSummary read;
        EXPECT_EQ(control_summary_decode(line.c_str(), true, &read), c.taken) << c.bytes;
    }
    SessionSummary read;
    // 4294967296 is 2^32, one past the field's type: cut to 32 bits it would read as 0 ms. The
    // missing peak is not what refuses the line, as a sender may omit it.
    EXPECT_FALSE(control_summary_decode("{\"event\":\"summary\",\"session\":7,\"bytes\":1,"
                                        "\"elapsed_ms\":4294967296,\"datagrams\":1}",
                                        false, &read));
    // A summary is of a session: one that names none, or one beyond 32 bits, is refused.
    for (const char* session : {"", "\"session\":4294967296,"}) {
        std::string line = std::string("{\"event\":\"summary\",") + session +
                           "\"bytes\":1,\"elapsed_ms\":10,\"datagrams\":1}";
        EXPECT_FALSE(control_summary_decode(line.c_str(), false, &read)) << session;
    }
    // A sender's line may leave its peak out, but one it gives is held to its range.
    const struct {
        const char* peak;
        bool taken;
    } peaks[] = {{nullptr, true}, {"1400", true}, {"-1", false}, {"1e16", false}, {"nan", false}};
    for (const auto& c : peaks) {
        std::string line =
            "{\"event\":\"summary\",\"session\":7,\"bytes\":1,\"elapsed_ms\":10,\"datagrams\":1";
        // A null peak leaves the key out altogether, which is the one way to have no peak: "nan"
        // is refused, not read as absent.
        if (c.peak != nullptr)
            line += std::string(",\"peak_bytes_per_second\":") + c.peak;
        line += "}";
        EXPECT_EQ(control_summary_decode(line.c_str(), false, &read), c.taken)
            << (c.peak != nullptr ? c.peak : "none");
    }
}
