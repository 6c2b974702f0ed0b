#include "meter/meter.h"

#include "meter/rate_format.h"
#include "platform/console.h"
#include "platform/tick.h"

#include <cinttypes>

struct ThroughputMeter {
    std::uint32_t start_ms;        // tick when the connection's measurement began (ms)
    std::uint32_t last_report_ms;  // tick of the last progress line, start_ms before the first (ms)
    std::int64_t interval_bytes;   // bytes counted since last_report_ms
    float peak_cps;                // highest rate a progress line showed (bytes per second)
};

static ThroughputMeter meter;

// The single-precision 0.001, slightly above 0.001: 1005 ms shows 1.01 s.
static const float SECONDS_PER_TICK = 0.001f;

std::uint32_t meter_start()
{
    std::uint32_t now = tick_ms();
    meter.start_ms = now;
    meter.last_report_ms = now;
    meter.interval_bytes = 0;
    meter.peak_cps = 0.0f;
    return now;
}

// Rate in double precision, rounded to float only where it is stored.
static float rate_cps(double bytes, std::uint32_t elapsed_ms)
{
    return static_cast<float>(bytes / static_cast<double>(elapsed_ms) * 1000.0);
}

// Out of line, so that the path taken after every send or receive stays a
// tick read, an add and a compare: inlined, its buffers and saved registers
// cost the silent path a stack frame on every call.
__attribute__((noinline)) static void report_progress(std::uint32_t now, std::uint32_t elapsed_ms)
{
    float cps = rate_cps(static_cast<double>(meter.interval_bytes), elapsed_ms);
    // The carriage return redraws the line in place.
    print_rate_line("\r---> ", cps);
    if (cps > meter.peak_cps)
        meter.peak_cps = cps;
    meter.last_report_ms = now;
    meter.interval_bytes = 0;
}

std::uint32_t meter_add(std::int32_t byte_count)
{
    std::uint32_t now = tick_ms();
    meter.interval_bytes += byte_count;
    std::uint32_t elapsed_ms = now - meter.last_report_ms;
    if (elapsed_ms >= REPORT_INTERVAL_MS)
        report_progress(now, elapsed_ms);
    return now;
}

void print_rate_line(const char* prefix, float cps)
{
    double kps = static_cast<double>(cps) * (1.0 / 1024.0);
    double mps = kps * (1.0 / 1024.0);
    char cps_text[64];
    char kps_text[64];
    char mps_text[64];
    format_two_decimals(cps_text, sizeof cps_text, 12, static_cast<double>(cps));
    format_two_decimals(kps_text, sizeof kps_text, 8, kps);
    format_two_decimals(mps_text, sizeof mps_text, 4, mps);
    console_print("%sCPS %s  KPS: %s  MPS: %s    ", prefix, cps_text, kps_text, mps_text);
}

// end_ms nullptr: the tick is read for the average and again for the seconds.
static void print_summary(std::int64_t total_bytes, const char* closing_format,
                          const std::uint32_t* end_ms)
{
    float total = static_cast<float>(total_bytes);
    std::uint32_t elapsed_ms = (end_ms != nullptr ? *end_ms : tick_ms()) - meter.start_ms;
    print_rate_line("\nAvrg ", rate_cps(static_cast<double>(total), elapsed_ms));
    print_rate_line("\nPeek ", meter.peak_cps);

    std::uint32_t closing_ms = (end_ms != nullptr ? *end_ms : tick_ms()) - meter.start_ms;
    double seconds = static_cast<double>(closing_ms) * static_cast<double>(SECONDS_PER_TICK);
    char seconds_text[64];
    format_two_decimals(seconds_text, sizeof seconds_text, 0, seconds);
    // The format is the caller's constant closing line.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    console_print(closing_format, total_bytes / 1024, seconds_text);
#pragma GCC diagnostic pop
    console_print("\n\n");
}

void report_summary(std::int64_t total_bytes, const char* closing_format)
{
    print_summary(total_bytes, closing_format, nullptr);
}

void report_summary_until(std::int64_t total_bytes, const char* closing_format,
                          std::uint32_t end_ms)
{
    print_summary(total_bytes, closing_format, &end_ms);
}
