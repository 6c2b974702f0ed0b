// The client's plan: every rule of what a client run moves, for how long,
// and what its hello asks, decided here alone.
#include "client/plan.h"

// Settles the run's choices once, and the functions after it only read the plan. When both ways
// and reverse are set, both ways wins. A flow's bounds and its hello split amounts through the
// same share_of, so flow numbers must start at 1 in both.
ClientPlan client_plan(const RunConfig& config)
{
    ClientPlan plan;
    plan.way = config.both_ways ? CLIENT_BOTH_WAYS : config.reverse ? CLIENT_RECEIVES : CLIENT_SENDS;
    plan.datagrams = config.udp;
    plan.hello = (config.reverse || config.both_ways) && !config.udp;
    plan.piece_bytes = config.piece_bytes;
    plan.streams = config.connections;
    plan.bits_per_second = config.bits_per_second;
    plan.amount_bytes = config.amount_bytes;
    plan.amount_given = config.amount_given;
    plan.duration_ms = config.duration_ms;
    plan.bounds = send_bounds(config.amount_bytes, config.duration_ms);
    // With both an amount and a time given, a UDP run keeps both limits.
    if (config.udp && (config.amount_given || config.duration_ms == 0))
        plan.bounds.budget = config.amount_bytes;
    std::uint32_t duration_ms = config.duration_ms;
    // A 3000 ms run hints at 3000, as 5000 would come after its end; 0 or 8000 gives 5000.
    plan.hint_ms = duration_ms > 0 && duration_ms < FIRST_BYTE_HINT_MS ? duration_ms
                                                                        : FIRST_BYTE_HINT_MS;
    return plan;
}

std::uint64_t share_of(std::uint64_t budget, int number, int streams)
{
    std::uint64_t count = static_cast<std::uint64_t>(streams);
    // Ten bytes among three flows give 4, 3 and 3; two bytes give 1, 1 and 0. The streams must be
    // above 0.
    return budget / count + (static_cast<std::uint64_t>(number) <= budget % count ? 1 : 0);
}

SendBounds plan_flow_bounds(const ClientPlan& plan, int number)
{
    SendBounds bounds = plan.bounds;
    // NO_BUDGET is a marker, not an amount: divided, it would become a real limit.
    if (bounds.budget != NO_BUDGET)
        bounds.budget = share_of(bounds.budget, number, plan.streams);
    return bounds;
}

int plan_hello_encode(const ClientPlan& plan, int number, std::uint32_t session,
                      std::uint16_t udp_port, unsigned char bytes[HELLO_UDP_BYTES])
{
    Hello hello = {};
    // A TCP client that only sends would also end up at the last mode, so plan.hello has to be
    // checked first.
    hello.mode = plan.datagrams                   ? HELLO_UDP
                 : plan.way == CLIENT_BOTH_WAYS ? HELLO_BOTH_WAYS
                                                  : HELLO_SERVER_SENDS;
    hello.piece_bytes = static_cast<std::uint32_t>(plan.piece_bytes);
    hello.amount_bytes = plan.amount_given ? share_of(plan.amount_bytes, number, plan.streams) : 0;
    // A TCP run's time is 0 unless -t gave it; a UDP run's may be -u's default.
    hello.duration_ms = plan.duration_ms;
    if (plan.datagrams) {
        hello.server_sends_datagrams = plan.way == CLIENT_RECEIVES;
        hello.bits_per_second = plan.bits_per_second;
        hello.session = session;
        hello.udp_port = udp_port;
    }
    hello_encode(hello, bytes);
    return hello_length(hello);
}
