// The report for a person at a console: banners, a progress line redrawn in
// place, and the summary lines.
#include "meter/report.h"

#include "meter/rate_format.h"
#include "platform/console.h"
#include "platform/tick.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The single-precision 0.001, slightly above 0.001: 1005 ms shows 1.01 s.
static const float SECONDS_PER_TICK = 0.001f;

typedef void (*Print)(const char* format, ...);

// print: console_print, or console_print_live for a progress line.
static void print_bytes_rate_line(const char* prefix, float cps, Print print)
{
    double kps = static_cast<double>(cps) * (1.0 / 1024.0);
    double mps = kps * (1.0 / 1024.0);
    char cps_text[64];
    char kps_text[64];
    char mps_text[64];
    format_two_decimals(cps_text, sizeof cps_text, 12, static_cast<double>(cps));
    format_two_decimals(kps_text, sizeof kps_text, 8, kps);
    format_two_decimals(mps_text, sizeof mps_text, 4, mps);
    print("%sCPS %s  KPS: %s  MPS: %s    ", prefix, cps_text, kps_text, mps_text);
}

// With -f: one field, bits per second in the unit asked for.
static const RateUnit* bits_unit = rate_unit_of('m');

static double in_bits_unit(float cps)
{
    return static_cast<double>(cps) * 8.0 / bits_unit->bits;
}

static void print_bits_rate_line(const char* prefix, float cps, Print print)
{
    char text[64];
    format_two_decimals(text, sizeof text, 10, in_bits_unit(cps));
    print("%s%s: %s    ", prefix, bits_unit->name, text);
}

static void (*print_rate_line_as)(const char*, float, Print) = print_bytes_rate_line;

static void print_rate_line(const char* prefix, float cps, Print print = console_print)
{
    print_rate_line_as(prefix, cps, print);
}

void text_report_rates_in_bits(char unit)
{
    bits_unit = rate_unit_of(unit);
    print_rate_line_as = print_bits_rate_line;
}

static void text_server_starting(const RunRecord& run)
{
    console_print("%s %s - Entering server mode. Press ^C to quit\n", run.title, run.version);
}

// Standard output stays as it ever was; a port the system chose would
// otherwise be told nowhere.
static void text_server_listening(const RunRecord&, int port, bool system_chose)
{
    if (system_chose)
        console_print_error("Listening on port %d.\n", port);
}

static void text_server_waiting()
{
    console_print("Waiting for new connection...");
}

static void text_server_connected(const char* peer, int, int)
{
    console_print("\nClient connected from %s\n", peer);
}

static void text_server_refused(const char* peer, int connections)
{
    console_print("\nRefused %s: all %d connections are in use.\n", peer, connections);
}

static void text_client_starting(const RunRecord& run)
{
    console_print("%s %s - Entering client mode. Press ^C to quit\n", run.title, run.version);
}

static void text_client_connecting(const char* address, int port, int attempt)
{
    // A further address of the host starts a line of its own.
    console_print("%sConnecting to %s port %d...", attempt > 1 ? "\n" : "", address, port);
}

static void text_client_connected(const char*, int, int)
{
}

static void text_client_all_connected()
{
    console_print(" Connected!\n");
}

// The share of the datagrams expected so far that have not come (%).
static double lost_percent(const UdpFigures& udp)
{
    return udp.expected > 0 ? static_cast<double>(udp.lost) * 100.0 /
                                  static_cast<double>(udp.expected)
                            : 0.0;
}

// The live line's round trip of -L: the interval's median, a dash when no
// probe came back in it; nothing without -L.
static void probe_rtt_text(const ProbeInterval* probe, char* text, std::size_t size)
{
    if (probe == nullptr) {
        text[0] = '\0';
        return;
    }
    char median[64] = "       -";
    if (probe->answered > 0)
        format_two_decimals(median, sizeof median, 8, probe->p50_ms);
    std::snprintf(text, size, "  RTT: %s ms", median);
}

// A receiving session's live line: its rate, one field, then its loss and
// jitter so far, within 79 columns.
static void print_datagrams_line(const IntervalSample& interval)
{
    char rate[64];
    char lost[64];
    bool bits = print_rate_line_as == print_bits_rate_line;
    double figure = bits ? in_bits_unit(interval.cps)
                         : static_cast<double>(interval.cps) / 1048576.0;
    format_two_decimals(rate, sizeof rate, bits ? 10 : 9, figure);
    format_two_decimals(lost, sizeof lost, 6, lost_percent(*interval.udp));
    char rtt[64];
    probe_rtt_text(interval.probe, rtt, sizeof rtt);
    // With -L and -f's six-letter unit one space less at the end keeps it to 79.
    console_print_live("\r---> %s: %s  Lost: %s%%  Jitter: %7.3f ms%s%s",
                       bits ? bits_unit->name : "MPS", rate, lost, interval.udp->jitter_ms, rtt,
                       bits && rtt[0] != '\0' ? "   " : "    ");
}

// With -L the live line is one rate field and the interval's median round
// trip, within 79 columns.
static void print_latency_line(float cps, const ProbeInterval* probe)
{
    char rate[64];
    char rtt[64];
    bool bits = print_rate_line_as == print_bits_rate_line;
    double figure = bits ? in_bits_unit(cps) : static_cast<double>(cps) / 1048576.0;
    format_two_decimals(rate, sizeof rate, bits ? 10 : 9, figure);
    probe_rtt_text(probe, rtt, sizeof rtt);
    console_print_live("\r---> %s: %s%s    ", bits ? bits_unit->name : "MPS", rate, rtt);
}

static void text_progress(const IntervalSample& interval)
{
    if (interval.udp != nullptr && interval.udp->receiving) {
        print_datagrams_line(interval);
        return;
    }
    if (interval.probe != nullptr) {
        print_latency_line(interval.cps, interval.probe);
        return;
    }
    // The carriage return redraws the line in place.
    print_rate_line("\r---> ", interval.cps, console_print_live);
}

// Many connections share the one live line: their sum, or with flows both
// ways, the rate of each way, client to server first, within 79 columns.
static void text_sample(const IntervalSample*, int, const IntervalSample* sums, int sums_count)
{
    if (sums_count == 1 && sums[0].probe != nullptr) {
        print_latency_line(sums[0].cps, sums[0].probe);
        return;
    }
    if (sums_count == 1) {
        print_rate_line("\r---> ", sums[0].cps, console_print_live);
        return;
    }
    char forward[64];
    char backward[64];
    char rtt[64];
    probe_rtt_text(sums[0].probe, rtt, sizeof rtt);
    if (print_rate_line_as == print_bits_rate_line) {
        format_two_decimals(forward, sizeof forward, 10, in_bits_unit(sums[0].cps));
        format_two_decimals(backward, sizeof backward, 10, in_bits_unit(sums[1].cps));
        console_print_live("\r---> %s: %s  <--- %s: %s%s    ", bits_unit->name, forward,
                           bits_unit->name, backward, rtt);
        return;
    }
    format_two_decimals(forward, sizeof forward, 9, static_cast<double>(sums[0].cps) / 1048576.0);
    format_two_decimals(backward, sizeof backward, 9, static_cast<double>(sums[1].cps) / 1048576.0);
    console_print_live("\r---> MPS: %s  <--- MPS: %s%s    ", forward, backward, rtt);
}

// What a connection asked of its server, where the server does more than
// receive over TCP.
static const char* served_way_text(const PeerLabel* label)
{
    if (label == nullptr || !label->way_known)
        return "";
    switch (label->way) {
    case SERVED_SEND:
        return ", sending";
    case SERVED_BOTH_WAYS:
        return ", both ways";
    case SERVED_DATAGRAMS_RECEIVED:
        return ", UDP";
    case SERVED_DATAGRAMS_SENT:
        return ", UDP sending";
    case SERVED_RECEIVE:
        break;
    }
    return "";
}

// "Connection 3 from 192.0.2.7:51234, sending:". An IPv6 address, whose
// own colons would swallow the port, stands in brackets before it.
static void print_whose(const Summary& summary)
{
    const PeerLabel* label = summary.label;
    if (label == nullptr || label->port < 0) {
        console_print("\nConnection %d from %s%s:", summary.connection, summary.peer,
                      served_way_text(label));
        return;
    }
    bool ipv6 = std::strchr(summary.peer, ':') != nullptr;
    console_print("\nConnection %d from %s%s%s:%d%s:", summary.connection, ipv6 ? "[" : "",
                  summary.peer, ipv6 ? "]" : "", label->port, served_way_text(label));
}

// A client's streams of many: each stream's closing line, kept as it ends
// and printed in their order before the run's summary of its direction.
struct StreamLine {
    int connection;
    FlowDirection direction;
    std::string text;
};
static std::vector<StreamLine> stream_lines;

// A run of one connection both ways shows none: its summaries are its own.
static void print_stream_lines(FlowDirection direction, bool shown)
{
    std::stable_sort(stream_lines.begin(), stream_lines.end(),
                     [](const StreamLine& a, const StreamLine& b) {
                         return a.connection < b.connection;
                     });
    std::vector<StreamLine> others;
    for (const StreamLine& line : stream_lines) {
        if (line.direction == direction) {
            if (shown)
                console_print("%s", line.text.c_str());
        }
        else
            others.push_back(line);
    }
    stream_lines.swap(others);
}

static void text_summary(const Summary& summary)
{
    if (summary.connection == 0 && summary.heading == nullptr)
        print_stream_lines(summary.direction, summary.connections > 1);
    if (summary.heading != nullptr)
        console_print("\n%s", summary.heading);
    // Among many clients' summaries, whose this one is.
    if (summary.peer != nullptr)
        print_whose(summary);
    print_rate_line("\nAvrg ", summary.average_cps);
    print_rate_line("\nPeek ", summary.peak_cps);

    std::uint32_t end_ms = summary.end_ms != nullptr ? *summary.end_ms : tick_ms();
    double seconds = static_cast<double>(end_ms - summary.start_ms) *
                     static_cast<double>(SECONDS_PER_TICK);
    char seconds_text[64];
    format_two_decimals(seconds_text, sizeof seconds_text, 0, seconds);
    // The format is the caller's constant closing line; with -O it says what
    // the seconds leave out, in place of its full stop.
    // No allocation: a server's every connection comes here.
    const char* closing = summary.closing_format;
    char omitted[128];
    if (summary.omitted_seconds > 0) {
        std::snprintf(omitted, sizeof omitted, "%.*s after %d omitted.\n",
                      static_cast<int>(std::strlen(closing)) - 2, closing,
                      summary.omitted_seconds);
        closing = omitted;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    console_print(closing, summary.total_bytes / 1024, seconds_text);
#pragma GCC diagnostic pop
    if (summary.udp != nullptr && summary.udp->receiving) {
        char lost[64];
        format_two_decimals(lost, sizeof lost, 0, lost_percent(*summary.udp));
        console_print("Lost %" PRId64 " of %" PRId64 " datagrams (%s%%), %" PRId64
                      " out of order, jitter %.3f ms.\n",
                      summary.udp->lost, summary.udp->expected, lost, summary.udp->out_of_order,
                      summary.udp->jitter_ms);
    }
    console_print("\n\n");
}

// A client run of many streams has one summary, the run's, and above it a
// closing line of each stream's.
static void text_stream_summary(const Summary& summary)
{
    std::uint32_t end_ms = summary.end_ms != nullptr ? *summary.end_ms : tick_ms();
    double seconds = static_cast<double>(end_ms - summary.start_ms) *
                     static_cast<double>(SECONDS_PER_TICK);
    char seconds_text[64];
    format_two_decimals(seconds_text, sizeof seconds_text, 0, seconds);
    char omitted[64] = ".";
    if (summary.omitted_seconds > 0)
        std::snprintf(omitted, sizeof omitted, " after %d omitted.", summary.omitted_seconds);
    char text[256];
    std::snprintf(text, sizeof text, "\nStream %d: %" PRId64 " Kb transferred in %s seconds%s",
                  summary.connection, summary.total_bytes / 1024, seconds_text, omitted);
    stream_lines.push_back({summary.connection, summary.direction, text});
}

// A -u client's copies of the server's summaries: the run's alone is shown.
static void text_stream_peer_summary(const Summary&)
{
}

// The last of a run's lines to be left out while the output is blocked.
static void text_error(const char*, int, const char* message)
{
    console_print_kept("%s", message);
}

// On standard error, apart from the measurement's own lines.
static void text_hint(const char* message)
{
    console_print_error("%s", message);
}

// On standard error, beside the error line's code on standard output.
static void text_reason(const char* reason)
{
    console_print_error("  (%s)\n", reason);
}

// The run's latency, one line after its summary.
static void text_latency(const LatencySummary& latency)
{
    char figures[5][64];
    const double values[5] = {latency.idle_p50_ms, latency.p50_ms, latency.p90_ms,
                              latency.p99_ms, latency.max_ms};
    for (int i = 0; i < 5; ++i)
        format_two_decimals(figures[i], sizeof figures[i], 0, values[i]);
    console_print("Latency: idle %s ms, under load %s ms (p90 %s, p99 %s, max %s); %" PRId64
                  " RPM; %" PRId64 " of %" PRId64 " probes lost.\n",
                  figures[0], figures[1], figures[2], figures[3], figures[4], latency.rpm,
                  latency.lost, latency.probes);
}

const ReportForm TEXT_REPORT = {
    text_server_starting,  text_server_listening,  text_server_waiting,
    text_server_connected, text_server_refused,    text_client_starting,
    text_client_connecting, text_client_connected, text_client_all_connected,
    text_progress,         text_sample,            text_summary,
    text_stream_summary,   text_error,             text_hint,
    text_reason,           text_summary,           text_stream_peer_summary,
    "\n(%u lines left out while the output was blocked.)\n",
    text_latency,
};
