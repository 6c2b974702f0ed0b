// The run's settings, filled once from the command line and read-only after.
#pragma once

#include "run/config.h"
#include "wire/datagram.h"
#include "wire/hello.h"

#include <cstdint>
#include <string>

const std::int32_t DEFAULT_PORT = 4455;
const std::int32_t DEFAULT_MEGABYTES = 100;
const std::int32_t DEFAULT_SECONDS = 0;
const std::int32_t MAX_SECONDS = 86400;      // a day
const std::int32_t DEFAULT_PIECE_BYTES = 1024;
const std::int32_t DEFAULT_CONNECTIONS = 1;
const std::int32_t MAX_CONNECTIONS = 1024;
const std::int32_t MAX_WINDOW_BYTES = 1073741824;  // 1 GiB
const std::int32_t MAX_DSCP = 63;
const std::int32_t DEFAULT_INTERVAL_MS = 1000;
const std::int32_t MIN_INTERVAL_MS = 100;
const std::int32_t MAX_INTERVAL_MS = 60000;
// Under -u: datagrams of 1400 bytes at 1 Mbit/s for 10 seconds unless asked.
const std::int32_t DEFAULT_DATAGRAM_BYTES = 1400;
const std::uint64_t DEFAULT_UDP_BITS_PER_SECOND = 1000000;
const std::int32_t DEFAULT_UDP_SECONDS = 10;

struct Settings {
    std::int32_t tcp_port;    // TCP port to listen on or connect to, 0..65535
    std::int32_t megabytes;   // the sender's amount, in units of 1,048,576 bytes, >= 0
    bool megabytes_given;     // -m was on the command line
    std::int32_t seconds;     // the sender's time to send (s), in place of megabytes when above 0;
                              // with reverse, the client's longest time to receive
    bool seconds_given;       // -t was on the command line
    std::int32_t piece_bytes; // bytes per send (client) and per receive (server), 1..16 MiB
    std::int32_t connections; // connections at once: clients served, or streams sent, 1..1024
    std::string remote_host;  // host name or dotted IPv4 address; empty for none
    int server_mode;          // number of -s options seen; non-zero selects server mode
    bool json_output;         // JSON Lines on standard output in place of text (-j...)
    bool ipv6_only;           // IPv6 alone, for the host and the listener (-6...)
    bool reverse;             // the server sends and the client receives (-R...)
    bool both_ways;           // each connection carries data both ways at once (-d...)
    bool zero_copy;           // the sender sends its buffer's pages without copying (-Z...)
    bool udp;                 // datagrams at the rate of bits_per_second (-u...)
    bool piece_bytes_given;   // -l was on the command line
    bool bits_per_second_given;  // -b was
    std::string bind_address; // the local address to listen on or connect from (-B...); empty: any
    std::int32_t window_bytes;    // SO_SNDBUF and SO_RCVBUF of every socket (-w...); 0: the system's
    std::string congestion;   // the TCP congestion control (-C...); empty: the system's
    std::int32_t dscp;        // of every packet, 0..63 (-Q...); NO_DSCP: the system's
    std::uint64_t bits_per_second;  // each connection's sending pace (-b...); 0: as fast as it goes
    std::int32_t interval_ms; // between progress reports (-i..., in tenths of a second)
    char rate_unit;           // text rates in bits per second: 'k', 'm', 'g' (-f...); 0: bytes
    std::int32_t omit_seconds;  // each connection's first seconds, left out of its figures (-O...)
    bool latency;             // a client's round trips, before and while data moves (-L...)
    std::string program_name; // argv[0] after its last backslash
};

extern Settings settings;

// How a parse of the argument vector ended.
enum ParseOutcome {
    PARSE_DONE,           // every argument taken
    PARSE_USAGE,          // -h... or -?...: show the usage screen
    PARSE_UNKNOWN,        // an unknown option or a second host argument
    PARSE_OUT_OF_RANGE,   // a number outside its option's range
};

// Restores every setting to its default, program_name included (empty).
void settings_reset();

// Sets program_name from the first argument: the text after its last
// backslash, or all of it.
void settings_set_program_name(const char* first_argument);

// Parses arguments 1..argc-1 into settings, left to right. Stops at the first
// argument that calls for a screen; *bad_argument then points at it.
ParseOutcome parse_arguments(int argc, const char* const* argv, const char** bad_argument);

// Value of a number text: leading white space, an optional sign, decimal
// digits up to the first non-digit; no digits give 0. Returns false when the
// value does not fit a signed 32-bit integer. *end, when given, is set to the
// first character after the digits.
bool parse_number(const char* text, std::int32_t* value, const char** end = nullptr);

// The strict reading of the newer options' numbers: leading white space, an
// optional sign and at least one digit, as parse_number reads them; with
// size_suffix a K or k (times 1024) or an M or m (times 1,048,576) may follow;
// then nothing else. Returns false for any other text, and when the number
// does not fit a signed 32-bit integer.
bool parse_strict_number(const char* text, bool size_suffix, std::int64_t* value);

// A rate in bits per second, read as parse_strict_number reads a size, with
// k, m or g for powers of 1000. Returns false for any other text, and for a
// negative rate.
bool parse_bits_per_second(const char* text, std::uint64_t* value);

// Seconds with at most one decimal ("0.5", "2", "60.0"), in milliseconds.
// Returns false for any other text.
bool parse_tenths(const char* text, std::int32_t* milliseconds);
