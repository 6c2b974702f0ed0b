// The caps of a server's command line, and a request's plan within them.
#include "serve/admission.h"

#include "move/both_ways.h"
#include "move/datagrams.h"
#include "wire/datagram.h"

ServerLimits server_limits(const RunConfig& config)
{
    ServerLimits limits;
    limits.piece_bytes = config.piece_bytes;
    limits.reverse = config.reverse;
    limits.own = send_bounds(config.amount_bytes, config.duration_ms);
    limits.most_bytes = config.amount_given ? config.amount_bytes : NO_BUDGET;
    limits.most_ms = config.duration_given ? config.duration_ms : 0;
    limits.most_bits_per_second = config.rate_given ? config.bits_per_second : 0;
    return limits;
}

static ServePlan plan_of(ServeKind kind, int piece_bytes)
{
    ServePlan plan = {kind, piece_bytes, 0, 0, {0, 0}, 0, 0, 0};
    return plan;
}

// The largest piece a request makes the server send in, whatever it asks,
// where the server's own is smaller: a peer's piece size shapes the
// server's calls, never how much memory it commits.
static const int MOST_ASKED_PIECE_BYTES = 1048576;

// The pieces the server sends a request in: as asked, up to the larger of
// its own and MOST_ASKED_PIECE_BYTES.
static int sending_piece_bytes(int asked, const ServerLimits& limits)
{
    int most = limits.piece_bytes > MOST_ASKED_PIECE_BYTES ? limits.piece_bytes
                                                           : MOST_ASKED_PIECE_BYTES;
    return asked < most ? asked : most;
}

// The buffer a request's pieces are sent from: the server's own where they
// fit in it.
static int send_buffer_bytes(int piece_bytes, const ServerLimits& limits)
{
    return piece_bytes > limits.piece_bytes ? piece_bytes : limits.piece_bytes;
}

// A shared server is not asked for a day: its own -t and -m cap every request.
static SendBounds capped(SendBounds bounds, const ServerLimits& limits)
{
    if (limits.most_ms > 0 && (bounds.duration_ms == 0 || bounds.duration_ms > limits.most_ms))
        bounds.duration_ms = limits.most_ms;
    if (bounds.budget > limits.most_bytes)
        bounds.budget = limits.most_bytes;
    return bounds;
}

// What a hello asks to be sent, within the caps; as the server's own -m or
// -t, uncapped, when it asks neither.
static SendBounds asked_bounds(const Hello& hello, const ServerLimits& limits)
{
    if (hello.amount_bytes == 0 && hello.duration_ms == 0)
        return limits.own;
    SendBounds bounds = send_bounds(hello.amount_bytes, hello.duration_ms);
    if (hello.mode == HELLO_UDP) {
        bounds.budget = hello.amount_bytes > 0 ? hello.amount_bytes : NO_BUDGET;
        bounds.duration_ms = hello.duration_ms;
    }
    return capped(bounds, limits);
}

static std::uint64_t capped_rate(std::uint64_t asked, const ServerLimits& limits)
{
    std::uint64_t most = limits.most_bits_per_second;
    if (most == 0)
        return asked;
    return asked == 0 || asked > most ? most : asked;
}

ServePlan admit_plain(const ServerLimits& limits)
{
    if (!limits.reverse)
        return plan_of(SERVE_RECEIVE, limits.piece_bytes);
    ServePlan plan = plan_of(SERVE_SEND, limits.piece_bytes);
    plan.send_buffer_bytes = limits.piece_bytes;
    plan.bounds = limits.own;
    return plan;
}

ServePlan admit_request(const Hello& hello, const ServerLimits& limits)
{
    int piece_bytes = static_cast<int>(hello.piece_bytes);
    if (hello.mode != HELLO_UDP)
        piece_bytes = sending_piece_bytes(piece_bytes, limits);
    if (hello.mode == HELLO_SERVER_SENDS) {
        ServePlan plan = plan_of(SERVE_SEND, piece_bytes);
        plan.send_buffer_bytes = send_buffer_bytes(piece_bytes, limits);
        plan.bounds = asked_bounds(hello, limits);
        return plan;
    }
    if (hello.mode == HELLO_BOTH_WAYS) {
        // Sent in the client's pieces, so that neither way starves the
        // other, until the client ends its side: the hello's amount and
        // time are the client's own sending.
        ServePlan plan = plan_of(SERVE_BOTH_WAYS, piece_bytes);
        plan.send_buffer_bytes = send_buffer_bytes(piece_bytes, limits);
        plan.receive_buffer_bytes = both_ways_receive_bytes(piece_bytes);
        plan.bounds = capped({NO_BUDGET, 0}, limits);
        return plan;
    }
    ServePlan plan = plan_of(
        hello.server_sends_datagrams ? SERVE_DATAGRAMS_SENT : SERVE_DATAGRAMS_RECEIVED, piece_bytes);
    // The opening datagram comes into it whichever way the session goes.
    plan.receive_buffer_bytes = UDP_BUFFER_BYTES;
    plan.session = hello.session;
    plan.udp_port = hello.udp_port;
    if (hello.server_sends_datagrams) {
        plan.send_buffer_bytes = static_cast<int>(udp_batch_bytes(piece_bytes));
        plan.bounds = asked_bounds(hello, limits);
        plan.bits_per_second = capped_rate(hello.bits_per_second, limits);
    }
    return plan;
}

bool request_carried(const Hello& hello, bool ipv6)
{
    return hello.mode != HELLO_UDP || ipv6 ||
           hello.piece_bytes <= static_cast<std::uint32_t>(MAX_DATAGRAM_BYTES_IPV4);
}
