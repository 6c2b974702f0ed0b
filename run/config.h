// The run as its command line asks for it: filled once by app/, then passed
// down by const reference. Nothing below app/ reads the command line itself.
#pragma once

#include "platform/net.h"

#include <cstdint>
#include <string>

const char* const PROGRAM_TITLE = "Ratewire";
const char* const PROGRAM_VERSION = "1.0";

const std::int32_t NO_DSCP = -1;

struct RunConfig {
    bool server;                  // listen and serve (-s); else connect to host
    int port;                     // TCP, and UDP beside it, 0..65535; a server's 0: the system's choice
    std::string host;             // a client's host argument
    bool ipv6_only;               // IPv6 alone, for the host and the listeners (-6)
    // What moves, and how much.
    bool reverse;                 // the server sends and the client receives (-R)
    bool both_ways;               // each connection carries data both ways at once (-d)
    bool udp;                     // a client's datagrams at bits_per_second (-u)
    bool zero_copy;               // the sender sends its buffer's pages without copying (-Z)
    int piece_bytes;              // bytes per send and receive; under -u each datagram's
    std::uint64_t amount_bytes;   // what the sender sends (-m, in units of 1,048,576 bytes)
    bool amount_given;            // -m was on the command line
    std::uint32_t duration_ms;    // how long the sender sends (-t); 0: the amount instead
    bool duration_given;          // -t was on the command line
    int connections;              // at once: clients served, or streams sent, 1..1024 (-N)
    std::uint64_t bits_per_second;  // each connection's pace (-b); 0: as fast as it goes
    bool rate_given;              // -b was on the command line
    // What every socket of the run is given.
    std::string bind_text;        // -B as written; empty: any address
    NetAddress bind_address;      // ...and as an address, where bind_text is not empty
    int window_bytes;             // SO_SNDBUF and SO_RCVBUF (-w); 0: the system's
    std::string congestion;       // the TCP congestion control (-C); empty: the system's
    int dscp;                     // of every packet, 0..63 (-Q); NO_DSCP: the system's
    // How the run reports.
    bool json;                    // JSON Lines in place of text (-j)
    std::uint32_t interval_ms;    // between progress reports (-i)
    char rate_unit;               // text rates in bits per second: 'k', 'm', 'g' (-f); 0: bytes
    std::uint32_t omit_ms;        // each connection's first ms, left out of its figures (-O)
    bool latency;                 // a client's probes of the round trip, idle and under load (-L)
};

// Whether -B names an address.
inline bool config_binds(const RunConfig& config)
{
    return !config.bind_text.empty();
}

// Whether the run speaks IPv6 alone: -6, or an IPv6 address of -B.
inline bool config_ipv6_only(const RunConfig& config)
{
    return config.ipv6_only || (config_binds(config) && config.bind_address.is_ipv6);
}
