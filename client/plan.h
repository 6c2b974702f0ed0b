// The client's run as its configuration decides it, worked out once: which
// way, how much and how long, each flow's share, the waits, the hello.
#pragma once

#include "move/sending.h"
#include "run/config.h"
#include "wire/hello.h"

#include <cstdint>

// Which way a client's data goes.
enum ClientWay {
    CLIENT_SENDS,      // the client sends, the server receives
    CLIENT_RECEIVES,   // the server sends (-R)
    CLIENT_BOTH_WAYS,  // each connection carries data both ways at once (-d)
};

// How long a receiving client waits for its first byte before it says why
// none may come (ms).
const std::uint32_t FIRST_BYTE_HINT_MS = 5000;

struct ClientPlan {
    ClientWay way;
    bool datagrams;                 // each flow a session of datagrams (-u)
    bool hello;                     // a TCP hello opens each connection: -R or -d without -u
    int piece_bytes;                // per send and receive; under -u each datagram's
    int streams;                    // flows at once, each on a connection of its own (-N)
    std::uint64_t bits_per_second;  // -u: each flow's pace; 0: as fast as it goes
    std::uint64_t amount_bytes;     // -m as bytes, all flows together (its default where not given)
    bool amount_given;              // -m was given: the hello asks for it
    std::uint32_t duration_ms;      // -t as ms, each flow's, the hello's too; 0: none
    // What the sending sends, all flows together, by the end rules:
    // TCP: a time above 0 replaces the amount.
    // UDP: the sending ends at whichever of the amount (where -m was given,
    // or no time is) and the time comes first.
    SendBounds bounds;
    std::uint32_t hint_ms;          // ...and waits for its first byte before the hint
};

// The plan of the run config asks for.
ClientPlan client_plan(const RunConfig& config);

// Flow number's share of budget among streams: the remainder goes one
// byte each to the first ones, so that the shares add up to it exactly.
std::uint64_t share_of(std::uint64_t budget, int number, int streams);

// What flow number (1 on) sends: its share of the plan's amount, the plan's time.
SendBounds plan_flow_bounds(const ClientPlan& plan, int number);

// The hello that opens flow number, in bytes (HELLO_BYTES, or with datagrams
// HELLO_UDP_BYTES, returned): the plan's way, piece size, time and share of
// -m where given; with datagrams the rate, session and UDP port (host order).
int plan_hello_encode(const ClientPlan& plan, int number, std::uint32_t session,
                      std::uint16_t udp_port, unsigned char bytes[HELLO_UDP_BYTES]);
