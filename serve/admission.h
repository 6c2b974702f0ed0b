// What a server admits a connection to: its own limits, worked out once
// from its command line, and the plan that serves a connection's request
// within them. Every cap a server puts on what a client asks is here.
#pragma once

#include "move/sending.h"
#include "run/config.h"
#include "wire/hello.h"

#include <cstdint>

// The server's own -l, -R, -m, -t and -b, as they bound what it serves.
struct ServerLimits {
    int piece_bytes;               // -l: its own buffer's size, and a plain client's pieces
    bool reverse;                  // -R: a plain client is sent to
    SendBounds own;                // what it sends unasked: its -m, or its -t in place of it
    std::uint64_t most_bytes;      // -m given: the most a request is sent; NO_BUDGET: no cap
    std::uint32_t most_ms;         // -t given above 0: the longest a request is sent (ms); 0: no cap
    std::uint64_t most_bits_per_second;  // -b given above 0: the fastest datagrams; 0: no cap
};

// The limits config gives a server.
ServerLimits server_limits(const RunConfig& config);

// What a connection is served.
enum ServeKind {
    SERVE_RECEIVE,             // received, counted and discarded until the client closes
    SERVE_SEND,                // sent as the bounds say, then the honest ending
    SERVE_BOTH_WAYS,           // received, and sent until the client ends its side
    SERVE_DATAGRAMS_RECEIVED,  // a -u session whose client sends
    SERVE_DATAGRAMS_SENT,      // a -u -R session: the server sends
};

struct ServePlan {
    ServeKind kind;
    int piece_bytes;              // of each send and receive; of each datagram; at least 1
    int send_buffer_bytes;        // what this end sends from (0: nothing); the server's own
                                  // buffer where it is no larger than that
    int receive_buffer_bytes;     // what a transfer both ways or a session receives into; 0: the own
    SendBounds bounds;            // what this end sends; {0, 0} where it sends nothing
    std::uint64_t bits_per_second;  // the datagrams' rate; 0: as fast as they go
    std::uint32_t session;        // a session's id, the client's choice
    std::uint16_t udp_port;       // the client's datagram port, as it says (host order)
};

// A plain client, which sends no hello: received from, or with -R sent
// the server's own -m or -t, in the server's own pieces.
ServePlan admit_plain(const ServerLimits& limits);

// A valid hello's request. Its pieces are as asked, up to the larger of the
// server's own and 1 MiB. What the server sends is what the hello asks,
// within limits' -m and -t; a hello that asks neither amount nor time is
// sent the server's own -m or -t. Over TCP a time above 0 replaces the
// amount; datagrams go until whichever of the two comes first, as a client
// sends them. A datagram rate is capped by limits' -b.
ServePlan admit_request(const Hello& hello, const ServerLimits& limits);

// False for a valid hello that asks for datagrams larger than its client's
// address family (IPv6 where ipv6) carries: no session could send one, and
// it is refused as a bad request.
bool request_carried(const Hello& hello, bool ipv6);
