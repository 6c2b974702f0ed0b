/*
 * Carries the parsed settings over into the RunConfig that the modes run from, so it has to come
 * after parse_arguments, which settles the defaults that depend on other options. The local
 * address is the one value that can fail here, and main then reports it as a -B value out of
 * range.
 */
#include "app/run_config.h"

#include "move/sending.h"
#include "run/socket_options.h"

#include <cstring>

bool settings_to_config(const Settings& from, RunConfig* config)
{
    config->server = from.server_mode != 0;
    config->port = from.tcp_port;
    config->host = from.remote_host;
    config->ipv6_only = from.ipv6_only;
    config->reverse = from.reverse;
    config->both_ways = from.both_ways;
    config->udp = from.udp;
    config->zero_copy = from.zero_copy;
    config->piece_bytes = from.piece_bytes;
    config->amount_bytes = byte_budget(from.megabytes);
    config->amount_given = from.megabytes_given;
    // The cast makes the product unsigned; the longest -t, 86400, gives 86,400,000, which fits 32
    // bits.
    config->duration_ms = static_cast<std::uint32_t>(from.seconds) * 1000u;
    config->duration_given = from.seconds_given;
    config->connections = from.connections;
    config->bits_per_second = from.bits_per_second;
    config->rate_given = from.bits_per_second_given;
    config->bind_text = from.bind_address;
    config->window_bytes = from.window_bytes;
    config->congestion = from.congestion;
    config->dscp = from.dscp;
    config->json = from.json_output;
    config->interval_ms = static_cast<std::uint32_t>(from.interval_ms);
    config->rate_unit = from.rate_unit;
    config->omit_ms = static_cast<std::uint32_t>(from.omit_seconds) * 1000u;
    config->latency = from.latency;
    // Without -B the parse below is skipped and the address stays all zero.
    std::memset(&config->bind_address, 0, sizeof config->bind_address);
    return from.bind_address.empty() ||
           socket_address_parse(from.bind_address.c_str(), &config->bind_address);
}
