/*
 * Checks the latency arithmetic, the probe's wire format, the probe rate limits and the printed
 * reports, mostly against literal values worked out beforehand. The arithmetic and wire tests are
 * tables of inputs and results with no state between rows. The limiter takes its tick as an
 * argument, so seconds of traffic run in a plain loop without a clock. The report tests share
 * fake_console_output, which gathers whatever is printed, so it is cleared before each output that
 * is to be compared.
 */
#include "meter/latency.h"
#include "meter/report.h"
#include "serve/probe_limits.h"
#include "tests/unit/fakes.h"
#include "wire/probe.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

TEST(LatencyMath, PercentilesInterpolateBetweenRanks)
{
    // Each value is its index plus one, so a result shows the rank it came from. The rank is
    // fraction * (count - 1): 0.9 of ten gives 0.9 * 9 = 8.1, a tenth of the way from 9 to 10,
    // hence 9.1.
    const double ten[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const double one[] = {4.5};
    const struct {
        const double* sorted;
        std::int64_t count;
        double fraction;
        double expected;
    } cases[] = {
        {ten, 10, 0.5, 5.5},   // an even count: between the middle two
        {ten, 9, 0.5, 5.0},    // an odd one: the middle
        {ten, 10, 0.9, 9.1},
        {ten, 10, 0.99, 9.91},
        {ten, 10, 0.0, 1.0},
        {ten, 10, 1.0, 10.0},
        {one, 1, 0.99, 4.5},
        {ten, 0, 0.5, 0.0},    // none: 0, never a read
    };
    for (const auto& c : cases)
        EXPECT_NEAR(latency_percentile(c.sorted, c.count, c.fraction), c.expected, 1e-9)
            << c.count << " at " << c.fraction;
}

// The slowest 5% (rounded down) are left out of the mean, and RPM is
// 60000 over that mean, rounded.
TEST(LatencyMath, TrimmedMeanAndRpm)
{
    std::vector<double> twenty(20, 10.0);
    // The samples must be in ascending order, because the trim takes them from the end. 5% of
    // twenty is one sample, and of nineteen 0.95, which rounds down to none; that mean is 1180 /
    // 19 = 62.1, or 966 RPM.
    twenty[19] = 1000.0;  // one outlier in twenty: trimmed
    std::vector<double> nineteen(twenty.begin() + 1, twenty.end());  // none trimmed
    const struct {
        std::vector<double> sorted;
        double mean;
        std::int64_t rpm;
    } cases[] = {
        {twenty, 10.0, 6000},
        {nineteen, (18 * 10.0 + 1000.0) / 19, 966},
        {{0.25}, 0.25, 240000},
        {{88.0, 88.0, 90.0}, 266.0 / 3, 677},  // 676.69 rounds up
        {{}, 0.0, 0},
    };
    for (const auto& c : cases) {
        double mean = latency_trimmed_mean(c.sorted.data(), static_cast<std::int64_t>(c.sorted.size()));
        EXPECT_NEAR(mean, c.mean, 1e-9) << c.sorted.size();
        // The computed mean goes straight in, so the empty row also shows that a mean of 0 gives 0
        // RPM instead of a division by zero.
        EXPECT_EQ(latency_rpm(mean), c.rpm) << c.sorted.size();
    }
}

TEST(ProbeWire, EncodesBigEndianAndAnswersOnlyTheMagicInItsSizes)
{
    // One byte more than the largest probe, so that the oversize row below stays inside the array.
    // The fill gives the bytes after the encoded 24 a known value; a longer probe is answered
    // whatever they hold.
    unsigned char bytes[PROBE_MAX_BYTES + 1];
    std::memset(bytes, 0xEE, sizeof bytes);
    probe_encode({0x01020304u, 0x0A0B0C0Du, 0x1122334455667788ull}, bytes);
    // Eight bytes of magic, then run, sequence and sent_us, each with its highest byte first: 8 +
    // 4 + 4 + 8 = 24. No two bytes of the three numbers are equal, so a swapped byte or field
    // shows.
    const unsigned char expected[PROBE_MIN_BYTES] = {
        0x89, 'R',  'W',  'P',  0x0D, 0x0A, 0x1A, 0x0A, 0x01, 0x02, 0x03, 0x04,
        0x0A, 0x0B, 0x0C, 0x0D, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(std::memcmp(bytes, expected, sizeof expected), 0);
    Probe read;
    // ASSERT ends the test here on failure, since read would then hold nothing to compare.
    ASSERT_TRUE(probe_decode(bytes, PROBE_MIN_BYTES, &read));
    EXPECT_EQ(read.run, 0x01020304u);
    EXPECT_EQ(read.sequence, 0x0A0B0C0Du);
    EXPECT_EQ(read.sent_us, 0x1122334455667788ull);

    unsigned char hello_like[PROBE_MIN_BYTES];
    std::memcpy(hello_like, bytes, sizeof hello_like);
    // One byte differs from a probe that is answered at this same length, so only the magic can be
    // the cause of the refusal.
    hello_like[3] = 'H';  // the hello's magic
    const struct {
        const unsigned char* bytes;
        int length;
        bool answered;
    } cases[] = {
        {bytes, PROBE_MIN_BYTES, true},
        {bytes, PROBE_MAX_BYTES, true},
        {bytes, PROBE_MIN_BYTES - 1, false},
        {bytes, PROBE_MAX_BYTES + 1, false},  // larger than any probe
        {hello_like, PROBE_MIN_BYTES, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe_answerable(c.bytes, c.length), c.answered) << c.length;
}

static NetAddress ipv4(std::uint32_t address)
{
    NetAddress a;
    // Clears the rest of the address too, so that two made from the same number are equal in every
    // byte.
    std::memset(&a, 0, sizeof a);
    a.ipv4 = address;
    return a;
}

// Answers admitted over seconds of ticks, for floods of one probe a
// millisecond from each of senders addresses.
static int admitted_in(ProbeLimits* limits, int senders, std::uint32_t seconds)
{
    int admitted = 0;
    // Ticks run from 1 up to and including seconds * 1000, as the limits are started at tick 0;
    // five seconds offer exactly 5,000 probes per sender.
    for (std::uint32_t ms = 1; ms <= seconds * 1000; ++ms)
        for (int s = 0; s < senders; ++s)
            admitted += probe_limits_admit(limits, ipv4(0x0A000000u + static_cast<std::uint32_t>(s)), ms) ? 1 : 0;
    return admitted;
}

TEST(ProbeLimits, AFloodIsAnsweredAtTheRatesAndAnEvenClientAlways)
{
    ProbeLimits* limits = new ProbeLimits;
    // One address: 200 a second, after a burst of a tenth of a second's worth.
    probe_limits_start(limits, 0);
    // The burst is a tenth of 200, or 20, so 1,020 of the 5,000 may pass; the lower bound allows
    // for one fewer.
    int one = admitted_in(limits, 1, 5);
    EXPECT_GE(one, 5 * 200 + 19);
    EXPECT_LE(one, 5 * 200 + 20);
    // Fifty addresses: 2,000 a second in all.
    probe_limits_start(limits, 0);
    // Fifty senders could have 50 * 200 = 10,000 a second by their own rates, so the shared rate
    // is the one that binds here. The upper bound adds a tenth of a second's worth, 200.
    int all = admitted_in(limits, 50, 3);
    EXPECT_GE(all, 3 * 2000);
    EXPECT_LE(all, 3 * 2000 + 200);
    // A client that probes every 10 ms is never cut, beside a flood.
    probe_limits_start(limits, 0);
    int even = 0;
    for (std::uint32_t ms = 1; ms <= 3000; ++ms) {
        // The flood asks first at each tick, so the even client would lose out if the two shared
        // one address's allowance. It asks for 100 a second, half of its own rate: 3000 / 10 = 300
        // answers.
        probe_limits_admit(limits, ipv4(1), ms);
        if (ms % 10 == 0)
            even += probe_limits_admit(limits, ipv4(2), ms) ? 1 : 0;
    }
    EXPECT_EQ(even, 300);
    delete limits;
}

TEST(LatencyReport, TextLinesAndJsonRecords)
{
    // 0.125 is a tie at two decimals and becomes 0.13 in the text, while JSON keeps three
    // decimals. The text line leaves out the idle minimum and the 87.5, which only the JSON record
    // carries.
    LatencySummary summary = {20, 0.125, 0.1, 950, 88.004, 90.5, 95.25, 120.0, 1000, 50,
                              677, true, 87.5};
    fake_console_output.clear();
    TEXT_REPORT.latency(summary);
    EXPECT_EQ(fake_console_output,
              "Latency: idle 0.13 ms, under load 88.00 ms (p90 90.50, p99 95.25, max 120.00); "
              "677 RPM; 50 of 1000 probes lost.\n");
    fake_console_output.clear();
    JSON_REPORT.latency(summary);
    EXPECT_EQ(fake_console_output,
              "{\"event\":\"latency\",\"idle_p50_ms\":0.125,\"idle_min_ms\":0.100,"
              "\"p50_ms\":88.004,\"p90_ms\":90.500,\"p99_ms\":95.250,\"max_ms\":120.000,"
              "\"probes\":1000,\"lost\":50,\"rpm\":677,\"load_rtt_p50_ms\":87.500}\n");
    // Nothing answered under load, no kernel figure: null, never 0.
    LatencySummary none = {20, 0.125, 0.1, 0, 0, 0, 0, 0, 100, 100, 0, false, 0};
    fake_console_output.clear();
    // The idle figures and the probe counts stay numbers; only what needs an answer under load, or
    // the kernel's figure, turns to null.
    JSON_REPORT.latency(none);
    EXPECT_EQ(fake_console_output,
              "{\"event\":\"latency\",\"idle_p50_ms\":0.125,\"idle_min_ms\":0.100,"
              "\"p50_ms\":null,\"p90_ms\":null,\"p99_ms\":null,\"max_ms\":null,"
              "\"probes\":100,\"lost\":100,\"rpm\":null,\"load_rtt_p50_ms\":null}\n");

    ProbeInterval answered = {90, 1.234, 2.5, 3.0, 100, 10};
    ProbeInterval silent = {0, 0, 0, 0, 100, 100};
    IntervalSample interval = {1, FLOW_ONE_WAY, 1000, 1000, 1048576, 1048576.0f,
                               UNKNOWN_TCP_FIGURES, false, nullptr, nullptr, &answered};
    fake_console_output.clear();
    TEXT_REPORT.progress(interval);
    // The sample holds a pointer, so changing it is enough to print the same interval without
    // answers. The output is not cleared in between, and both lines are compared as one string.
    interval.probe = &silent;
    TEXT_REPORT.progress(interval);
    EXPECT_EQ(fake_console_output,
              "\r---> MPS:      1.00  RTT:     1.23 ms    "
              "\r---> MPS:      1.00  RTT:        - ms    ");
    interval.probe = &answered;
    fake_console_output.clear();
    JSON_REPORT.progress(interval);
    // Only the end of the record is compared. The two closing braces show that the probe figures
    // are its last member.
    EXPECT_NE(fake_console_output.find(
                  ",\"rtt_probe_ms\":{\"p50\":1.234,\"p90\":2.500,\"max\":3.000,\"probes\":100,"
                  "\"lost\":10}}\n"),
              std::string::npos)
        << fake_console_output;
}
