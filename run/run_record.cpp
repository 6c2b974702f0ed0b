/*
 * Builds a run's report record in one pass over the configuration, trying the socket options on a
 * throwaway socket so that the record shows what the system reads back, not only what was asked.
 * The host, bind and congestion texts are pointers into config and a static buffer, so config must
 * outlive the record unchanged, and a second call overwrites the congestion text of the first
 * record.
 */
#include "run/run_record.h"

#include "run/socket_options.h"
#include "meter/rate_format.h"

RunRecord run_record(const RunConfig& config)
{
    bool server = config.server;
    RunRecord run;
    run.title = PROGRAM_TITLE;
    run.version = PROGRAM_VERSION;
    run.server = server;
    // A client sends and a server receives; -R turns both.
    run.direction = server == config.reverse ? "send" : "receive";
    run.port = config.port;
    run.piece_bytes = config.piece_bytes;
    run.connections = config.connections;
    run.host = config.host.c_str();
    run.budget_bytes = config.amount_bytes;
    // Whole seconds, rounded down: 1500 ms is recorded as 1.
    run.seconds = static_cast<int>(config.duration_ms / 1000);
    run.zero_copy_asked = config.zero_copy;
    // A client that only receives (-R), or sends datagrams (-u), splices nothing.
    bool sends_stream = config.server || (!config.reverse && !config.udp);
    run.zero_copy = zero_copy_in_force(config.zero_copy && sends_stream);
    static SocketReadBack read;
    // When the system refuses one option, nothing is read back and the unknown values stay: sizes
    // and DSCP -1, pacing 0, congestion empty.
    read = socket_options_read_back(config_ipv6_only(config), config);
    run.bind = config_binds(config) ? config.bind_text.c_str() : nullptr;
    run.window_asked = config.window_bytes > 0;
    run.send_buffer_bytes = read.send_buffer_bytes;
    run.receive_buffer_bytes = read.receive_buffer_bytes;
    run.congestion = read.congestion[0] != '\0' ? read.congestion : nullptr;
    run.dscp_asked = config.dscp != NO_DSCP;
    run.dscp = read.dscp;
    run.pacing_asked = config.bits_per_second > 0 && !config.udp;
    run.pacing_bits = read.pacing_bytes * 8;
    run.interval_ms = static_cast<int>(config.interval_ms);
    run.omit_seconds = static_cast<int>(config.omit_ms / 1000);
    const RateUnit* unit = rate_unit_of(config.rate_unit);
    run.rate_unit = unit != nullptr ? unit->name : nullptr;
    run.udp = config.udp;
    run.datagram_bytes = config.piece_bytes;
    run.bits_per_second = config.bits_per_second;
    return run;
}
