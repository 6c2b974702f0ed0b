#include "meter/meter.h"

#include "meter/report.h"
#include "platform/cpu_time.h"
#include "platform/tick.h"

struct ThroughputMeter {
    MeasureStart start;            // the tick (ms) and CPU time when the measurement began
    std::uint32_t last_report_ms;  // tick of the last progress line, start_ms before the first (ms)
    std::uint32_t due_ms;          // the next line is due this long after last_report_ms (ms)
    // How long after a line the next is due, from how long the interval the
    // line closed was due to last and did (ms); chosen once a connection.
    std::uint32_t (*next_due_ms)(std::uint32_t due_ms, std::uint32_t elapsed_ms);
    std::int64_t interval_bytes;   // bytes counted since last_report_ms
    float peak_cps;                // highest rate a progress line showed (bytes per second)
    int connection;                // its number, as the reports show it
    TcpWatch tcp;                  // the kernel's figures of it, read at the progress lines
    Omission omission;             // what -O leaves out of it
    const PeerLabel* label;        // a server's connection's; nullptr for a client's
};

static ThroughputMeter meter;
static std::uint32_t report_interval_ms = REPORT_INTERVAL_MS;
static std::uint32_t omitted_ms = 0;

void meter_omit_first(std::uint32_t omit_ms)
{
    omitted_ms = omit_ms;
}

Omission omission_none(std::uint32_t start_ms)
{
    Omission omission = {0, start_ms};
    return omission;
}

bool omission_takes(Omission* omission, std::uint32_t start_ms, std::uint32_t interval_start_ms,
                    std::uint32_t end_ms, std::int64_t bytes)
{
    if (interval_start_ms - start_ms >= omitted_ms)
        return false;
    omission->bytes += bytes;
    omission->until_ms = end_ms;
    return true;
}

void summary_leave_out(Summary* summary, const Omission& omission)
{
    std::uint32_t left_out_ms = omission.until_ms - summary->start_ms;
    // A connection that ended within its omitted seconds has no part after
    // them: its figures stay whole, and say nothing was left out.
    if (omitted_ms == 0 || left_out_ms < omitted_ms)
        return;
    summary->total_bytes -= omission.bytes;
    summary->elapsed_ms = summary->elapsed_ms > left_out_ms ? summary->elapsed_ms - left_out_ms : 0;
    summary->average_cps = meter_rate(static_cast<double>(static_cast<float>(summary->total_bytes)),
                                      summary->elapsed_ms);
    summary->start_ms = omission.until_ms;
    summary->omitted_seconds = static_cast<int>(omitted_ms / 1000);
}

void meter_report_every(std::uint32_t interval_ms)
{
    report_interval_ms = interval_ms;
}

std::uint32_t meter_report_interval_ms()
{
    return report_interval_ms;
}

MeasureStart measure_start()
{
    MeasureStart start;
    start.start_ms = tick_ms();
    process_cpu_seconds(&start.cpu_user_s, &start.cpu_system_s);
    return start;
}

std::uint32_t report_due_after_line(std::uint32_t, std::uint32_t)
{
    return report_interval_ms;
}

std::uint32_t report_due_on_time(std::uint32_t due_ms, std::uint32_t elapsed_ms)
{
    // A line late by a whole interval or more skips the times it missed.
    std::uint32_t late_ms = (elapsed_ms - due_ms) % report_interval_ms;
    return report_interval_ms - late_ms;
}

std::uint32_t meter_start()
{
    meter.start = measure_start();
    std::uint32_t now = meter.start.start_ms;
    meter.last_report_ms = now;
    meter.due_ms = report_interval_ms;
    meter.next_due_ms = report_due_after_line;
    meter.interval_bytes = 0;
    meter.peak_cps = 0.0f;
    meter.connection = 1;
    tcp_watch_none(&meter.tcp);
    meter.omission = omission_none(now);
    return now;
}

void meter_watch(NetSocket sock, bool sending, int connection)
{
    meter.connection = connection;
    tcp_watch_start(&meter.tcp, sock, sending);
    // A sender's time is its own: its lines keep to it however long a send waits.
    if (sending)
        meter.next_due_ms = report_due_on_time;
}

ReportClock meter_drain_clock()
{
    ReportClock reports = {meter_ms_to_report, meter_report_if_due};
    return meter.tcp.counts_acked ? reports : report_clock_none();
}

static std::uint32_t never_ms()
{
    return ~static_cast<std::uint32_t>(0);
}

static void report_nothing()
{
}

ReportClock report_clock_none()
{
    ReportClock none = {never_ms, report_nothing};
    return none;
}

void meter_name_peer(const PeerLabel* label)
{
    meter.label = label;
}

void meter_stop()
{
    tcp_watch_last_look(&meter.tcp);
    meter.tcp.sock = NET_INVALID_SOCKET;
}

float meter_rate(double bytes, std::uint32_t elapsed_ms)
{
    return static_cast<float>(bytes / static_cast<double>(elapsed_ms) * 1000.0);
}

// Out of line, so that the path taken after every send or receive stays a
// tick read, an add and a compare: inlined, its buffers and saved registers
// cost the silent path a stack frame on every call.
__attribute__((noinline)) static void report_progress(std::uint32_t now, std::uint32_t elapsed_ms)
{
    IntervalSample interval;
    interval.udp = nullptr;
    interval.label = meter.label;
    interval.connection = meter.connection;
    interval.direction = FLOW_ONE_WAY;
    interval.elapsed_ms = now - meter.start.start_ms;
    interval.interval_ms = elapsed_ms;
    interval.bytes = meter.interval_bytes;
    interval.tcp = tcp_watch_interval(&meter.tcp, &interval.bytes);
    interval.cps = meter_rate(static_cast<double>(interval.bytes), elapsed_ms);
    interval.omitted = omission_takes(&meter.omission, meter.start.start_ms, meter.last_report_ms,
                                      now, interval.bytes);
    ProbeInterval probe;
    double load_rtt_ms = static_cast<double>(interval.tcp.rtt_us.value) / 1000.0;
    interval.probe = meter_probe_interval(&load_rtt_ms, interval.tcp.rtt_us.known ? 1 : 0, &probe);
    report->progress(interval);
    if (interval.cps > meter.peak_cps && !interval.omitted)
        meter.peak_cps = interval.cps;
    meter.due_ms = meter.next_due_ms(meter.due_ms, elapsed_ms);
    meter.last_report_ms = now;
    meter.interval_bytes = 0;
}

// Reports progress at the tick now when the report interval has passed since
// the last report: the compare of every send and receive.
static inline void report_if_due(std::uint32_t now)
{
    std::uint32_t elapsed_ms = now - meter.last_report_ms;
    if (elapsed_ms >= meter.due_ms)
        report_progress(now, elapsed_ms);
}

std::uint32_t meter_ms_to_report()
{
    std::uint32_t elapsed_ms = tick_ms() - meter.last_report_ms;
    return elapsed_ms < meter.due_ms ? meter.due_ms - elapsed_ms : 0;
}

void meter_report_if_due()
{
    report_if_due(tick_ms());
}

std::uint32_t meter_add(std::int32_t byte_count)
{
    std::uint32_t now = tick_ms();
    meter.interval_bytes += byte_count;
    report_if_due(now);
    return now;
}

Summary meter_summary(std::int64_t total_bytes, const char* closing_format,
                      const std::uint32_t* end_ms)
{
    std::uint32_t elapsed_ms = (end_ms != nullptr ? *end_ms : tick_ms()) - meter.start.start_ms;
    Summary summary =
        summary_since(meter.start, total_bytes, elapsed_ms, meter.peak_cps, closing_format);
    summary.connection = meter.connection;
    summary.label = meter.label;
    summary.retransmits = meter.tcp.retransmits;
    summary.round_trips = meter.tcp.round_trips;
    summary.end_ms = end_ms;
    summary_leave_out(&summary, meter.omission);
    return summary;
}

// end_ms nullptr: the measured time ends at the tick read here.
static void summarize(std::int64_t total_bytes, const char* closing_format,
                      const std::uint32_t* end_ms)
{
    report->summary(meter_summary(total_bytes, closing_format, end_ms));
}

Summary summary_since(const MeasureStart& start, std::int64_t total_bytes,
                      std::uint32_t elapsed_ms, float peak_cps, const char* closing_format)
{
    Summary summary;
    summary.connection = 1;
    summary.connections = 1;
    summary.direction = FLOW_ONE_WAY;
    summary.total_bytes = total_bytes;
    summary.elapsed_ms = elapsed_ms;
    // The total as a float first, as the average ever was.
    summary.average_cps = meter_rate(static_cast<double>(static_cast<float>(total_bytes)),
                                     elapsed_ms);
    summary.peak_cps = peak_cps;
    summary.closing_format = closing_format;
    summary.peer = nullptr;
    summary.retransmits = UNKNOWN_FIGURE;
    summary.round_trips = NO_ROUND_TRIPS;
    double user_s, system_s;
    process_cpu_seconds(&user_s, &system_s);
    summary.cpu_user_s = user_s - start.cpu_user_s;
    summary.cpu_system_s = system_s - start.cpu_system_s;
    summary.start_ms = start.start_ms;
    summary.end_ms = nullptr;
    summary.omitted_seconds = 0;
    summary.udp = nullptr;
    summary.heading = nullptr;
    summary.label = nullptr;
    return summary;
}

void report_summary(std::int64_t total_bytes, const char* closing_format)
{
    summarize(total_bytes, closing_format, nullptr);
}

void report_summary_until(std::int64_t total_bytes, const char* closing_format,
                          std::uint32_t end_ms)
{
    summarize(total_bytes, closing_format, &end_ms);
}
