#include "run/run_record.h"

#include "app/settings.h"
#include "move/sending.h"
#include "run/socket_options.h"

RunRecord run_record(bool server)
{
    RunRecord run;
    run.title = PROGRAM_TITLE;
    run.version = PROGRAM_VERSION;
    run.server = server;
    // A client sends and a server receives; -R turns both.
    run.direction = server == settings.reverse ? "send" : "receive";
    run.port = settings.tcp_port;
    run.piece_bytes = settings.piece_bytes;
    run.connections = settings.connections;
    run.host = settings.remote_host.c_str();
    run.budget_bytes = byte_budget(settings.megabytes);
    run.seconds = settings.seconds;
    run.zero_copy_asked = settings.zero_copy;
    run.zero_copy = zero_copy_in_force();
    static SocketReadBack read;
    bool ipv6 = settings.ipv6_only || (local_address_given() && local_address().is_ipv6);
    read = socket_options_read_back(ipv6);
    run.bind = settings.bind_address.empty() ? nullptr : settings.bind_address.c_str();
    run.window_asked = settings.window_bytes > 0;
    run.send_buffer_bytes = read.send_buffer_bytes;
    run.receive_buffer_bytes = read.receive_buffer_bytes;
    run.congestion = read.congestion[0] != '\0' ? read.congestion : nullptr;
    run.dscp_asked = settings.dscp != NO_DSCP;
    run.dscp = read.dscp;
    run.pacing_asked = settings.bits_per_second > 0 && !settings.udp;
    run.pacing_bits = read.pacing_bytes * 8;
    run.interval_ms = settings.interval_ms;
    run.omit_seconds = settings.omit_seconds;
    run.udp = settings.udp;
    run.datagram_bytes = settings.piece_bytes;
    run.bits_per_second = settings.bits_per_second;
    return run;
}
