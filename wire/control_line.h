// The lines of a -u session's control connection, one JSON object a line,
// as the manual documents them:
//   {"event":"ready","session":N}
//   {"event":"summary","session":N,"bytes":B,"elapsed_ms":E,
//    "peak_bytes_per_second":P,"datagrams":D}
// and a receiving end's summary goes on with
//    ,"expected":X,"lost":L,"out_of_order":O,"duplicates":U,"jitter_ms":J,"stray":S}
#pragma once

#include <cstdint>

// Room for one line of the control connection, its newline and a NUL.
const int CONTROL_LINE_BYTES = 512;

// What one end says of a session it sent (receiving false) or received.
struct SessionSummary {
    bool receiving;
    std::uint32_t session;
    std::int64_t bytes;
    std::uint32_t elapsed_ms;
    double peak_bytes_per_second;
    std::int64_t datagrams;      // sent, or received (duplicates too)
    // A receiving end's alone:
    std::int64_t expected;
    std::int64_t lost;
    std::int64_t out_of_order;
    std::int64_t duplicates;
    double jitter_ms;
    std::int64_t stray;
};

// The ready line of session, its newline included.
void control_ready_line(std::uint32_t session, char line[CONTROL_LINE_BYTES]);

// Whether line (without its newline) is the ready line of session.
bool control_ready_decode(const char* line, std::uint32_t session);

// The summary line, its newline included.
void control_summary_line(const SessionSummary& summary, char line[CONTROL_LINE_BYTES]);

// Reads a summary line (without its newline) of an end that sent (receiving
// false: the peak may be missing) or received. False when a field is
// missing or out of its range: every count a whole number from 0 to 9e15,
// times within 32 bits, rates and jitter from 0 to 1e15.
bool control_summary_decode(const char* line, bool receiving, SessionSummary* summary);
