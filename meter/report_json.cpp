// The report for a script: JSON Lines, one object a line, each written whole
// and flushed when its event happens, with an "event" field first.
#include "meter/report.h"

#include "meter/json_text.h"
#include "platform/console.h"
#include "platform/net.h"

#include <cstdio>
#include <cstring>
#include <string>

// The object is left open: each field added later brings its own leading comma, and write_record,
// write_kept_record or add_interval closes it. event goes in unescaped, so it has to be plain
// text.
static std::string begin_record(const char* event)
{
    std::string record = "{\"event\":\"";
    record += event;
    record += '"';
    return record;
}

// Exactly one JSON value must be appended right after this, or the line no longer parses. name is
// not escaped.
static void add_name(std::string* record, const char* name)
{
    *record += ",\"";
    *record += name;
    *record += "\":";
}

// value must not be nullptr, as strlen reads it; callers test the optional strings of a RunRecord
// first.
static void add_string(std::string* record, const char* name, const char* value)
{
    add_name(record, name);
    json_append_string(record, value, std::strlen(value));
}

// A message line as a string, without its line breaks.
static void add_line(std::string* record, const char* name, const char* message)
{
    // Breaks are dropped wherever they stand and nothing takes their place: "\nNo route\n" becomes
    // "No route", but "a\nb" becomes "ab".
    std::string line;
    for (const char* at = message; *at != '\0'; ++at)
        if (*at != '\n')
            line += *at;
    add_string(record, name, line.c_str());
}

static void add_integer(std::string* record, const char* name, std::int64_t value)
{
    add_name(record, name);
    json_append_integer(record, value);
}

static void add_rate(std::string* record, const char* name, float value)
{
    add_name(record, name);
    json_append_float(record, value);
}

static void add_null(std::string* record, const char* name)
{
    add_name(record, name);
    *record += "null";
}

// The key is written either way, so a script finds the same fields in each record and tells
// "unknown" (null) from a real 0.
static void add_figure(std::string* record, const char* name, const OptionalFigure& figure)
{
    if (figure.known)
        add_integer(record, name, figure.value);
    else
        add_null(record, name);
}

// Microseconds: finer than any system's accounting of CPU time.
static void add_seconds(std::string* record, const char* name, double seconds)
{
    char text[64];
    // Unquoted, so that it reads as a JSON number: 0.25 gives 0.250000.
    std::snprintf(text, sizeof text, "%.6f", seconds);
    add_name(record, name);
    *record += text;
}

// Closes the object in place, so it must come last and only once for a record.
static void write_record(std::string* record)
{
    *record += "}\n";
    // The record is an argument, not the format: a percent sign in a host name or message would
    // otherwise be taken as a conversion.
    console_print("%s", record->c_str());
}

// The last of a run's records to be left out while the output is blocked.
static void write_kept_record(std::string* record)
{
    *record += "}\n";
    console_print_kept("%s", record->c_str());
}

// A figure read back, or null where the system could not tell.
static void add_known(std::string* record, const char* name, std::int64_t value)
{
    // Unknown is -1 in RunRecord, while 0 is a real reading, as with a dscp of 0, and has to show
    // as a number.
    if (value >= 0)
        add_integer(record, name, value);
    else
        add_null(record, name);
}

// The options asked for, as the system read them back.
static void add_socket_options(std::string* record, const RunRecord& run)
{
    if (run.bind != nullptr)
        add_string(record, "bind", run.bind);
    if (run.window_asked) {
        add_known(record, "send_buffer_bytes", run.send_buffer_bytes);
        add_known(record, "receive_buffer_bytes", run.receive_buffer_bytes);
    }
    if (run.congestion != nullptr)
        add_string(record, "congestion", run.congestion);
    if (run.dscp_asked)
        add_known(record, "dscp", run.dscp);
    // A UDP run already has bits_per_second from begin_start_record; without the udp test the key
    // could appear twice in one object.
    if (run.pacing_asked && !run.udp)
        add_integer(record, "bits_per_second", static_cast<std::int64_t>(run.pacing_bits));
    // Shown only when it differs from 1000 ms, so a record without interval_s means one second;
    // 500 ms gives 0.500000.
    if (run.interval_ms != 1000)
        add_seconds(record, "interval_s", run.interval_ms / 1000.0);
    if (run.omit_seconds > 0)
        add_integer(record, "omit_s", run.omit_seconds);
    // For a plot in the text's units.
    if (run.rate_unit != nullptr)
        add_string(record, "rate_unit", run.rate_unit);
}

// Everything a start record holds that both modes share.
static std::string begin_start_record(const RunRecord& run, int port)
{
    // port is passed apart from run because the two modes differ: the server gives the port it
    // bound, the client the one asked for. The record comes back open, so that the client can add
    // its own fields.
    std::string record = begin_record("start");
    add_string(&record, "mode", run.server ? "server" : "client");
    add_string(&record, "direction", run.direction);
    add_string(&record, "version", run.version);
    add_string(&record, "protocol", run.udp ? "udp" : "tcp");
    add_integer(&record, "port", port);
    add_integer(&record, "piece_bytes", run.piece_bytes);
    if (run.udp) {
        add_integer(&record, "datagram_bytes", run.datagram_bytes);
        add_integer(&record, "bits_per_second", static_cast<std::int64_t>(run.bits_per_second));
    }
    add_integer(&record, "connections", run.connections);
    // A missing key means it was not asked for; false means it was asked for but is not in force.
    if (run.zero_copy_asked) {
        add_name(&record, "zero_copy");
        record += run.zero_copy ? "true" : "false";
    }
    add_socket_options(&record, run);
    return record;
}

// Nothing to write yet, but the slot in JSON_REPORT still needs a function that can be called.
static void json_server_starting(const RunRecord&)
{
}

// Written once the socket listens, so that it names the bound port.
static void json_server_listening(const RunRecord& run, int port, bool)
{
    // With a port setting of 0, run.port would show 0; port holds the number the system chose.
    std::string record = begin_start_record(run, port);
    write_record(&record);
}

static void json_server_waiting()
{
}

static void add_peer_port(std::string* record, int port)
{
    // A port of -1 becomes null. The braces fill an OptionalFigure, the known flag first and then
    // the value.
    add_figure(record, "peer_port", {port >= 0, port});
}

// Which way the client asks is not known until its opening is read.
static void json_server_connected(const char* peer, int peer_port, int connection)
{
    std::string record = begin_record("connected");
    add_integer(&record, "connection", connection);
    add_string(&record, "peer", peer);
    add_peer_port(&record, peer_port);
    add_null(&record, "direction");
    write_record(&record);
}

static void json_server_refused(const char* peer, int connections)
{
    std::string record = begin_record("refused");
    add_string(&record, "peer", peer);
    add_integer(&record, "connections", connections);
    write_record(&record);
}

static void json_client_starting(const RunRecord& run)
{
    std::string record = begin_start_record(run, run.port);
    add_string(&record, "host", run.host);
    // A run is bounded by time or by amount, and both keys are present in either case: ten seconds
    // gives a null budget_bytes and seconds 10, an amount gives its bytes and seconds 0.
    if (run.seconds > 0)
        add_null(&record, "budget_bytes");
    else
        add_integer(&record, "budget_bytes", static_cast<std::int64_t>(run.budget_bytes));
    add_integer(&record, "seconds", run.seconds);
    write_record(&record);
}

// Attempts leave no record; the address that answered is named in the connected record.
static void json_client_connecting(const char*, int, int)
{
}

// Shares its event name with the server's record, but has address and port where that one has peer
// and peer_port; the mode in the start record tells which to expect.
static void json_client_connected(const char* address, int port, int connection)
{
    std::string record = begin_record("connected");
    add_integer(&record, "connection", connection);
    add_string(&record, "address", address);
    add_integer(&record, "port", port);
    write_record(&record);
}

static void json_client_all_connected()
{
}

// A connection's number, or null for the sum or the run of many.
static void add_connection(std::string* record, int connection)
{
    // Numbers start at 1, so 0 is free to mark a sum or a whole run.
    if (connection != 0)
        add_integer(record, "connection", connection);
    else
        add_null(record, "connection");
}

// The direction is as the server sees it: a client that asked to be sent data gives "send".
// Leaving out a default label lets a compiler warn when ServedWay gains a value that has no case
// here.
static const char* served_direction(ServedWay way)
{
    switch (way) {
    case SERVED_SEND:
    case SERVED_DATAGRAMS_SENT:
        return "send";
    case SERVED_BOTH_WAYS:
        return "both";
    case SERVED_RECEIVE:
    case SERVED_DATAGRAMS_RECEIVED:
        break;
    }
    return "receive";
}

// A flow's direction, where the connection carries data both ways; a
// server's connection's client port, and its direction wherever it is one
// way (null until its opening is read).
static void add_direction(std::string* record, FlowDirection direction, const PeerLabel* label)
{
    if (label != nullptr)
        add_peer_port(record, label->port);
    // The flow's own direction is tested first: on a server's connection with SERVED_BOTH_WAYS,
    // its sending flow must show "send", and "both" appears only when the record is not of a
    // single flow. A one-way record without a label, such as a client's, gets no direction field,
    // as the start record has it.
    if (direction != FLOW_ONE_WAY)
        add_string(record, "direction", direction == FLOW_SEND ? "send" : "receive");
    else if (label != nullptr && label->way_known)
        add_string(record, "direction", served_direction(label->way));
    else if (label != nullptr)
        add_null(record, "direction");
}

// A session's datagrams, as counted so far.
static void add_udp_so_far(std::string* record, const UdpFigures& udp)
{
    add_integer(record, "datagrams", udp.datagrams);
    add_integer(record, "lost", udp.lost);
    add_integer(record, "out_of_order", udp.out_of_order);
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", udp.jitter_ms);
    add_name(record, "jitter_ms");
    *record += text;
}

static void add_udp_summary(std::string* record, const UdpFigures& udp)
{
    // A sender knows only how many it sent; loss, order, jitter and duplicates are counted at the
    // receiving end, so those keys are left out rather than shown as 0.
    if (!udp.receiving) {
        add_integer(record, "datagrams", udp.datagrams);
        return;
    }
    add_udp_so_far(record, udp);
    add_integer(record, "expected", udp.expected);
    add_integer(record, "duplicates", udp.duplicates);
    add_integer(record, "stray", udp.stray);
}

// Milliseconds to the microsecond, or null where there is no figure.
static void add_ms(std::string* record, const char* name, bool known, double ms)
{
    // ms is not looked at when known is false, so callers may pass whatever the field holds.
    if (!known) {
        add_null(record, name);
        return;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", ms);
    add_name(record, name);
    *record += text;
}

// -L: the interval's probes, their round trips null where none came back.
static void add_probe_interval(std::string* record, const ProbeInterval& probe)
{
    add_name(record, "rtt_probe_ms");
    std::string figures;
    // With no answers the three times are null, yet probes and lost are still written, so an
    // interval that lost every probe stays visible. The fields are gathered in a string of their
    // own because they form a nested object.
    bool known = probe.answered > 0;
    add_ms(&figures, "p50", known, probe.p50_ms);
    add_ms(&figures, "p90", known, probe.p90_ms);
    add_ms(&figures, "max", known, probe.max_ms);
    add_integer(&figures, "probes", probe.probes);
    add_integer(&figures, "lost", probe.lost);
    // Each figure was written with its leading comma.
    *record += "{" + figures.substr(1) + "}";
}

// Appends a whole line, closing brace and line break included, so that calls can follow one
// another on the same string. It does not go through write_record, since the callers print with
// console_print_live.
static void add_interval(std::string* record, const IntervalSample& interval)
{
    *record += begin_record("interval");
    add_connection(record, interval.connection);
    add_direction(record, interval.direction, interval.label);
    add_integer(record, "elapsed_ms", interval.elapsed_ms);
    add_integer(record, "interval_ms", interval.interval_ms);
    add_integer(record, "bytes", interval.bytes);
    add_rate(record, "bytes_per_second", interval.cps);
    add_figure(record, "retransmits", interval.tcp.retransmits);
    add_figure(record, "rtt_us", interval.tcp.rtt_us);
    add_figure(record, "rtt_var_us", interval.tcp.rtt_var_us);
    add_figure(record, "cwnd_bytes", interval.tcp.cwnd_bytes);
    // Present only when true; a reader has to take a missing key as false.
    if (interval.omitted) {
        add_name(record, "omitted");
        *record += "true";
    }
    // A sending session adds nothing here: its bytes and rate are above, and its count of
    // datagrams waits for the summary.
    if (interval.udp != nullptr && interval.udp->receiving)
        add_udp_so_far(record, *interval.udp);
    if (interval.probe != nullptr)
        add_probe_interval(record, *interval.probe);
    *record += "}\n";
}

static void json_progress(const IntervalSample& interval)
{
    std::string records;
    add_interval(&records, interval);
    console_print_live("%s", records.c_str());
}

// Every record of the sample in one write.
static void json_sample(const IntervalSample* each, int count, const IntervalSample* sums,
                        int sums_count)
{
    std::string records;
    // Connections come first, then the sums. Both sums of a run with flows both ways have a null
    // connection, so only their direction tells them apart.
    for (int i = 0; i < count; ++i)
        add_interval(&records, each[i]);
    for (int i = 0; i < sums_count; ++i)
        add_interval(&records, sums[i]);
    console_print_live("%s", records.c_str());
}

// A sender's round trips over the run: least, mean and most (µs), null
// where the system gave none.
static void add_round_trips(std::string* record, const RoundTrips& trips)
{
    bool known = trips.samples > 0;
    add_figure(record, "rtt_min_us", {known, trips.min_us});
    // The inner test keeps a run without samples from dividing by zero. A sum of 900 over 3
    // samples gives 300.
    add_figure(record, "rtt_mean_us", {known, known ? trips.sum_us / trips.samples : 0});
    add_figure(record, "rtt_max_us", {known, trips.max_us});
}

// Shared by this end's summaries and the server's copies, which differ only in the event name.
// Returned still open; write_record closes it.
static std::string summary_record(const char* event, const Summary& summary)
{
    std::string record = begin_record(event);
    add_connection(&record, summary.connection);
    add_direction(&record, summary.direction, summary.label);
    if (summary.connection == 0)
        add_integer(&record, "connections", summary.connections);
    add_integer(&record, "bytes", summary.total_bytes);
    add_integer(&record, "elapsed_ms", summary.elapsed_ms);
    add_rate(&record, "average_bytes_per_second", summary.average_cps);
    add_rate(&record, "peak_bytes_per_second", summary.peak_cps);
    add_figure(&record, "retransmits", summary.retransmits);
    // Missing keys and null differ here: a receiver or a UDP session has no round-trip keys, while
    // a TCP sender without samples has all three as null.
    if (summary.round_trips.sender && summary.udp == nullptr)
        add_round_trips(&record, summary.round_trips);
    add_seconds(&record, "cpu_user_s", summary.cpu_user_s);
    add_seconds(&record, "cpu_system_s", summary.cpu_system_s);
    if (summary.omitted_seconds > 0)
        add_integer(&record, "omitted_s", summary.omitted_seconds);
    if (summary.udp != nullptr)
        add_udp_summary(&record, *summary.udp);
    return record;
}

// Fills the stream_summary slot of JSON_REPORT too: a stream's record has its number, that of the
// whole run of many has null and a connections count.
static void json_summary(const Summary& summary)
{
    std::string record = summary_record("summary", summary);
    write_record(&record);
}

static void json_peer_summary(const Summary& summary)
{
    std::string record = summary_record("peer_summary", summary);
    write_record(&record);
}

static void json_error(const char* call, int code, const char* message)
{
    std::string record = begin_record("error");
    add_string(&record, "call", call);
    // NO_ERROR_CODE is the lowest int, used only as a marker, so it must not be printed as a
    // number. Code 0 is printed, but gets no reason below.
    if (code == NO_ERROR_CODE)
        add_null(&record, "code");
    else
        add_integer(&record, "code", code);
    add_line(&record, "message", message);
    // Code 0 is no error of the system's: it has no words.
    if (code != NO_ERROR_CODE && code != 0) {
        // net_error_text is given no size, so the array has to be NET_ERROR_TEXT_SIZE long.
        char reason[NET_ERROR_TEXT_SIZE];
        net_error_text(code, reason);
        add_string(&record, "reason", reason);
    }
    write_kept_record(&record);
}

// Goes out among the other records, where the text form uses console_print_error.
static void json_hint(const char* message)
{
    std::string record = begin_record("hint");
    add_line(&record, "message", message);
    write_record(&record);
}

// The error record has it already.
static void json_reason(const char*)
{
}

static void json_latency(const LatencySummary& latency)
{
    std::string record = begin_record("latency");
    // Idle and loaded probes are counted apart, so one group can be null while the other has
    // figures: answers before the load but none under it give idle times, with null for p50_ms to
    // max_ms and for rpm.
    bool idle = latency.idle_answered > 0;
    bool loaded = latency.answered > 0;
    add_ms(&record, "idle_p50_ms", idle, latency.idle_p50_ms);
    add_ms(&record, "idle_min_ms", idle, latency.idle_min_ms);
    add_ms(&record, "p50_ms", loaded, latency.p50_ms);
    add_ms(&record, "p90_ms", loaded, latency.p90_ms);
    add_ms(&record, "p99_ms", loaded, latency.p99_ms);
    add_ms(&record, "max_ms", loaded, latency.max_ms);
    add_integer(&record, "probes", latency.probes);
    add_integer(&record, "lost", latency.lost);
    if (loaded)
        add_integer(&record, "rpm", latency.rpm);
    else
        add_null(&record, "rpm");
    // Has a flag of its own, as it does not depend on any probe being answered.
    add_ms(&record, "load_rtt_p50_ms", latency.load_rtt_known, latency.load_rtt_p50_ms);
    write_record(&record);
}

// Filled by position, so the order must follow ReportForm. Several neighbours have the same
// signature, such as json_error's message-only followers json_hint and json_reason, and swapping
// them would compile without a word. json_summary and json_peer_summary each stand twice, for the
// run and for one stream. The dropped line is a complete record with its own brace and line break,
// because it does not pass through write_record; its one %u takes the count.
const ReportForm JSON_REPORT = {
    json_server_starting,   json_server_listening,  json_server_waiting,
    json_server_connected,  json_server_refused,    json_client_starting,
    json_client_connecting, json_client_connected,  json_client_all_connected,
    json_progress,          json_sample,            json_summary,
    json_summary,           json_error,             json_hint,
    json_reason,            json_peer_summary,      json_peer_summary,
    "{\"event\":\"dropped\",\"lines\":%u}\n",
    json_latency,
};
