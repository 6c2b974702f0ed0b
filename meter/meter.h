// The throughput meter of the current connection: progress about once a
// second while data moves, and the summary when the connection ends, both
// reported in the form in use (meter/report.h).
// Calling order per connection: meter_start, meter_watch, any number of
// meter_add, meter_stop, report_summary once.
#pragma once

#include "meter/report.h"
#include "platform/net.h"

#include <cstdint>

// The interval of the progress reports unless -i sets another.
const std::uint32_t REPORT_INTERVAL_MS = 1000;

// Sets the interval of every progress report from now on (ms, at least 1).
void meter_report_every(std::uint32_t interval_ms);
// The interval in force.
std::uint32_t meter_report_interval_ms();

// Leaves the first omit_ms of every connection out of its average, peak and
// summary, from now on: every interval that begins in them (-O).
void meter_omit_first(std::uint32_t omit_ms);

// What a connection's figures leave out: the intervals that began in its
// first omitted ms, as they were reported.
struct Omission {
    std::int64_t bytes;      // moved in them
    std::uint32_t until_ms;  // the tick where the counted part begins
};

// No interval left out yet of a connection measured from start_ms.
Omission omission_none(std::uint32_t start_ms);

// Whether the interval from interval_start_ms to end_ms, with bytes, of a
// connection measured from start_ms, is left out; if it is, it is added.
bool omission_takes(Omission* omission, std::uint32_t start_ms, std::uint32_t interval_start_ms,
                    std::uint32_t end_ms, std::int64_t bytes);

// Makes summary, worked out from its measurement's start, one of the
// counted part alone: whole where the connection ended within its omitted
// seconds.
void summary_leave_out(Summary* summary, const Omission& omission);

// The ms until the next progress report is due; 0 once it is.
std::uint32_t meter_ms_to_report();

// Reports progress when at least the report interval has passed since it
// last did, as meter_add does, with nothing added: a sender that waits for
// room keeps its reports on time.
void meter_report_if_due();

// How long after a progress line the next is due, from how long the
// interval that line closed was due to last (due_ms) and did (elapsed_ms, at
// least due_ms). A receiver's: a whole report interval after the line. A
// sender's: at its measurement's start plus a whole number of intervals, so
// that a line made late by a wait makes the next interval as much shorter,
// and a timed sender's last line comes at its time.
std::uint32_t report_due_after_line(std::uint32_t due_ms, std::uint32_t elapsed_ms);
std::uint32_t report_due_on_time(std::uint32_t due_ms, std::uint32_t elapsed_ms);

// How a wait in which no call counts keeps a connection's reports on time.
struct ReportClock {
    std::uint32_t (*ms_to_report)();  // until the next report is due; 0 once it is
    void (*report_if_due)();
};

// The reports of a sender's wait for the receiver's close after its last
// send, while its buffers drain: the meter's where it counts what the peer
// acknowledged, none where it counts what the sends handed over, which
// moves no more.
ReportClock meter_drain_clock();

// No reports: those of a wait whose reports another thread makes.
ReportClock report_clock_none();

// Begins a connection's measurement. Reports nothing. Returns the tick it read,
// the start of the measured time.
std::uint32_t meter_start();

// Names the connection's socket, so that each progress report and the
// summary carry the kernel's figures of it; sending: this end sends the
// data, its reports count what the peer acknowledged where the system tells
// it, and keep to the times of report_due_on_time; connection: its number,
// as the reports show it. Without it they carry none, and the number 1.
void meter_watch(NetSocket sock, bool sending, int connection);

// A server's: its every connection's reports carry what label holds at the
// time (nullptr: none, as for a client's).
void meter_name_peer(const PeerLabel* label);

// Takes the kernel's last figures of the connection: call it right before
// its socket is closed.
void meter_stop();

// Counts byte_count (at least 1), the result of one send or receive. Reports
// progress when at least the report interval has passed since it last did.
// Returns the tick it read, so that a caller with a deadline needs no tick of its own.
std::uint32_t meter_add(std::int32_t byte_count);

// Reports the connection's summary; in text, the average and peak lines, then
// closing_format, then two blank lines. closing_format takes the total in
// units of 1024 bytes (an int64_t, PRId64) and the elapsed seconds already
// rendered with two decimals (%s).
void report_summary(std::int64_t total_bytes, const char* closing_format);

// The summary report_summary reports, for a caller that adds to it; end_ms
// as below, or nullptr for now. *end_ms must outlive it.
Summary meter_summary(std::int64_t total_bytes, const char* closing_format,
                      const std::uint32_t* end_ms);

// As report_summary, with the measured time ending at the tick end_ms instead
// of when the summary is printed.
void report_summary_until(std::int64_t total_bytes, const char* closing_format,
                          std::uint32_t end_ms);

// The rate of bytes over elapsed_ms, as every progress line and average
// computes it: in double precision, rounded to float only where stored.
float meter_rate(double bytes, std::uint32_t elapsed_ms);

// Where a measurement began: its tick, and the process's CPU time then.
struct MeasureStart {
    std::uint32_t start_ms;
    double cpu_user_s;
    double cpu_system_s;
};

// Reads the tick and the CPU time once each.
MeasureStart measure_start();

// A summary worked out as the meter works out its own, for total_bytes over
// elapsed_ms since start, with the peak shown; its CPU times run from start
// to now. The caller fills what only it knows: the connection's number (1
// here), the retransmits (unknown here) and end_ms (nullptr here).
Summary summary_since(const MeasureStart& start, std::int64_t total_bytes,
                      std::uint32_t elapsed_ms, float peak_cps, const char* closing_format);
