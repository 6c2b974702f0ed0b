// What a run reports, as events, in one of two forms chosen once at start-up:
// text for a person at a console, or JSON Lines for a script. The meter and
// both modes report events through `report` and never ask which form it is.
#pragma once

#include "meter/latency.h"
#include "meter/tcp_figures.h"

#include <cstdarg>
#include <cstdint>
#include <string>

// Which way a flow of a connection that carries data both ways goes, as this
// end sees it; FLOW_ONE_WAY for a connection that carries it one way.
enum FlowDirection {
    FLOW_ONE_WAY,
    FLOW_SEND,
    FLOW_RECEIVE,
};

// What a server's client asked it to do with the data.
enum ServedWay {
    SERVED_RECEIVE,             // receive what the client sends (a plain client too)
    SERVED_SEND,                // send (-R)
    SERVED_BOTH_WAYS,           // both at once (-d)
    SERVED_DATAGRAMS_RECEIVED,  // receive datagrams (-u)
    SERVED_DATAGRAMS_SENT,      // send datagrams (-u -R)
};

// A server's connection as its records name it, beside its number.
struct PeerLabel {
    int port;        // its client's port; -1 where the system did not tell
    bool way_known;  // once its opening is read...
    ServedWay way;   // ...what it asked
};

// What -u counts of a session's datagrams.
struct UdpFigures {
    bool receiving;             // the receiving end's count; else the sender's
    std::int64_t datagrams;     // received (duplicates too), or sent
    std::int64_t expected;      // the highest sequence seen, plus one
    std::int64_t lost;
    std::int64_t out_of_order;
    std::int64_t duplicates;
    double jitter_ms;
    std::int64_t stray;         // datagrams no session's, seen meanwhile
};

// A connection's summary, as the meter works it out.
struct Summary {
    int connection;                // its number, 1 on; 0 for a run of many streams
    int connections;               // for a run of many: how many
    FlowDirection direction;       // of a flow of a connection both ways
    std::int64_t total_bytes;
    std::uint32_t elapsed_ms;      // the tick reading the average is computed from
    float average_cps;             // bytes per second
    float peak_cps;                // the highest progress rate shown
    const char* closing_format;    // the text form's closing line
    const char* peer;              // a server's client of many, named above its
                                   // text summary; nullptr for none
    OptionalFigure retransmits;    // the kernel's total for the connection (segments)
    RoundTrips round_trips;        // a TCP sender's, from the kernel's figures
    double cpu_user_s;             // the process's CPU time over the connection (s)
    double cpu_system_s;
    // The text form reads the elapsed time again for its closing line: from
    // start_ms to *end_ms, or to the tick it reads when end_ms is nullptr.
    std::uint32_t start_ms;
    const std::uint32_t* end_ms;
    int omitted_seconds;           // -O: the seconds of its start left out; 0: none
    const UdpFigures* udp;         // a session of datagrams; nullptr for TCP
    const char* heading;           // a line of its own above it; nullptr for none
    const PeerLabel* label;        // a server's connection's; nullptr for a client's
};

// One connection's interval, as a progress line shows it; in a sample of
// many connections, also their sum (connection 0).
struct IntervalSample {
    int connection;            // 1 on; 0 for the sum
    FlowDirection direction;   // of a flow of a connection both ways (the sum: of its flows)
    std::uint32_t elapsed_ms;  // since the connection's start (the sum: since the first's)
    std::uint32_t interval_ms; // the interval's length
    std::int64_t bytes;        // moved in the interval
    float cps;                 // bytes per second over it
    TcpFigures tcp;            // what the kernel told of it
    bool omitted;              // -O: the interval is left out of the figures
    const UdpFigures* udp;     // a session of datagrams, so far; nullptr for TCP
    const PeerLabel* label;    // a server's connection's; nullptr for a client's and a sum
    const ProbeInterval* probe;  // -L: the run's latency probes in it (a sample's first
                                 // sum); nullptr without
};

// What a run is, as its start is reported: the report prints what it is
// given, and never reads the settings.
struct RunRecord {
    const char* title;           // the program's name and version, as banners show them
    const char* version;
    bool server;                 // the mode: a server, else a client
    const char* direction;       // what this end does with the data: "send" or "receive"
    int port;                    // the port asked for
    int piece_bytes;             // bytes per send or receive
    int connections;             // at once (-N)
    const char* host;            // a client's host argument
    std::uint64_t budget_bytes;  // a client's amount, when seconds is 0
    int seconds;                 // a client's time to send (s); 0: the amount instead
    bool zero_copy_asked;        // -Z was given...
    bool zero_copy;              // ...and is in force
    // The socket options, as the system read them back from a socket made
    // with them; each shown where asked for, the congestion control wherever known.
    const char* bind;            // -B's address; nullptr: none
    bool window_asked;           // -w
    int send_buffer_bytes;       // -1: unknown
    int receive_buffer_bytes;
    const char* congestion;      // nullptr: unknown
    int dscp;                    // -1: not asked or unknown
    bool dscp_asked;             // -Q
    std::uint64_t pacing_bits;   // per second, read back; shown with pacing_asked (-b)
    bool pacing_asked;
    int interval_ms;             // between progress reports
    int omit_seconds;            // of each connection's start, not counted
    const char* rate_unit;       // -f's, as the text names it ("Mbit/s"); nullptr: bytes
    bool udp;                    // datagrams (-u), of datagram_bytes at bits_per_second
    int datagram_bytes;
    std::uint64_t bits_per_second;
};

// Marks an error whose line shows no error code.
const int NO_ERROR_CODE = -2147483647 - 1;

struct ReportForm {
    void (*server_starting)(const RunRecord& run);
    // port: the one actually bound; system_chose: the setting was 0.
    void (*server_listening)(const RunRecord& run, int port, bool system_chose);
    void (*server_waiting)();
    // peer_port: -1 where the system did not tell.
    void (*server_connected)(const char* peer, int peer_port, int connection);
    // A server of many that has them all in use closed a client at once.
    void (*server_refused)(const char* peer, int connections);
    void (*client_starting)(const RunRecord& run);
    // attempt: 1 for the host's first address, 2 on for the next ones
    // tried after a failed connect.
    void (*client_connecting)(const char* address, int port, int attempt);
    // One of the client's connections (streams) is connected...
    void (*client_connected)(const char* address, int port, int connection);
    // ...and then all of them are.
    void (*client_all_connected)();
    // One progress line of the one connection.
    void (*progress)(const IntervalSample& interval);
    // One progress line of many connections, all sampled at one moment: the
    // sum of all, or with flows both ways, the sum of each direction (sums
    // 2: client to server first).
    void (*sample)(const IntervalSample* each, int count, const IntervalSample* sums, int sums_count);
    void (*summary)(const Summary& summary);
    // The summary of one stream of a client's many, whose run has one summary.
    void (*stream_summary)(const Summary& summary);
    // message is the whole error line as the text form prints it; call names
    // the failed call ("connect", "recv", "lookup"...).
    void (*error)(const char* call, int code, const char* message);
    // A word to the user that is no error: message is the whole line.
    void (*hint)(const char* message);
    // What code means in the system's own words, after a fatal error's line.
    void (*reason)(const char* reason);
    // A UDP client's copy of the server's summary of its session...
    void (*peer_summary)(const Summary& summary);
    // ...of one of its many, whose run has one summary.
    void (*stream_peer_summary)(const Summary& summary);
    // The line that says how many lines an output that nobody read had
    // left out: a printf format with one %u.
    const char* dropped_line;
    // -L: the run's latency, after its summary.
    void (*latency)(const LatencySummary& latency);
};

extern const ReportForm TEXT_REPORT;
// From now on the text form shows rates in bits per second, in thousands
// ('k'), millions ('m') or billions ('g'), one field a line.
void text_report_rates_in_bits(char unit);
extern const ReportForm JSON_REPORT;

// The form in use: TEXT_REPORT unless start-up chose another.
extern const ReportForm* report;

// Formats an error line printf-style and reports it.
void report_error(const char* call, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void report_error_list(const char* call, int code, const char* format, std::va_list args)
    __attribute__((format(printf, 3, 0)));
// The line such a format makes, whatever its length.
std::string report_message_list(const char* format, std::va_list args)
    __attribute__((format(printf, 1, 0)));
