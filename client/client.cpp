// Client mode: the plan made once, the host looked up and connected, then
// the one connection's transfer on this thread, or the run of many.
#include "client/client.h"

#include "client/client_many.h"
#include "client/connect.h"
#include "client/datagram_flow.h"
#include "client/latency_probe.h"
#include "client/plan.h"
#include "client/resolve.h"
#include "flows/pool.h"
#include "meter/meter.h"
#include "meter/report.h"
#include "move/one_way.h"
#include "move/receiving.h"
#include "move/sending.h"
#include "platform/net.h"
#include "platform/tick.h"
#include "run/closing_formats.h"
#include "run/failure.h"
#include "run/piece_buffer.h"
#include "run/run_record.h"
#include "run/socket_options.h"

// The host's addresses; false, with the lookup's line in *failure, when it
// has none.
static bool resolve(const RunConfig& config, HostAddresses* found, RunOutcome* failure)
{
    int code = 0;
    // An IPv6 address of -B asks for the host's IPv6 addresses alone.
    if (resolve_host(config.host.c_str(), config_ipv6_only(config), found, &code))
        return true;
    *failure = run_failed("lookup", code, "ERROR: Host lookup to '%s' failed %d).\n",
                          config.host.c_str(), code);
    return false;
}

// Connects to the host's addresses in turn until one takes the connection,
// the first on sock, an IPv4 socket; returns the connected socket, with the
// address in *connected and its text in address_text. When none connects,
// NET_INVALID_SOCKET with the last one's failure in *failure, as with any
// other failure on the way.
static NetSocket connect_to_host(NetSocket sock, const HostAddresses& found,
                                 const RunConfig& config,
                                 NetAddress* connected, char address_text[NET_ADDRESS_TEXT_SIZE],
                                 RunOutcome* failure)
{
    for (int i = 0;; ++i) {
        const NetAddress& address = found.address[i];
        // With -L the idle probes go to each address just before its
        // connect, so that they measure the one that takes the connection.
        if (config.latency && !latency_idle(address, config, failure)) {
            if (sock != NET_INVALID_SOCKET)
                net_closesocket(sock);
            return NET_INVALID_SOCKET;
        }
        // A socket whose connect failed cannot be used again.
        if (sock == NET_INVALID_SOCKET || address.is_ipv6) {
            if (sock != NET_INVALID_SOCKET)
                net_closesocket(sock);
            sock = client_socket(address.is_ipv6, config, failure);
            if (sock == NET_INVALID_SOCKET)
                return NET_INVALID_SOCKET;
        }
        net_address_text(address, address_text);
        report->client_connecting(address_text, config.port, i + 1);
        bool not_connected = false;
        if (client_connect(sock, address, config, failure, &not_connected)) {
            *connected = address;
            return sock;
        }
        if (!not_connected || i + 1 == found.count)
            return NET_INVALID_SOCKET;
        net_closesocket(sock);
        sock = NET_INVALID_SOCKET;
    }
}

// The one connection's ending, its transfer done: it closes as gracefully
// as the system does (or with a reset, for a sender that never ends), then
// the meter's summary, timed to *end_ms where given (a sender's last send,
// the server not having closed), else to now.
static void close_and_summarize(NetSocket sock, std::int64_t total_bytes,
                                const std::uint32_t* end_ms, bool reset = false)
{
    net_set_reset_on_close(sock, reset);
    meter_stop();
    net_closesocket(sock);
    if (end_ms == nullptr)
        report_summary(total_bytes, CLIENT_CLOSING_FORMAT);
    else
        report_summary_until(total_bytes, CLIENT_CLOSING_FORMAT, *end_ms);
}

// Sends the amount or for the time, then ends honestly: half-close, and
// the summary timed to the server's close.
static RunOutcome send_to_server(NetSocket sock, char* buffer, std::uint32_t start_ms,
                                 const ClientPlan& plan, const RunConfig& config)
{
    SendBounds bounds = plan_flow_bounds(plan, 1);
    MeterCount count = {start_ms, bounds.duration_ms};
    ClientSent sent = client_send_one_way(
        sock, buffer, send_plan(buffer, plan.piece_bytes, bounds, config.zero_copy), &count);
    if (sent.failed)
        return run_call_failed(sent.failure);
    close_and_summarize(sock, sent.total_bytes, sent.peer_closed ? nullptr : &sent.end_ms);
    return run_done();
}

// Receives until the server closes, or for at most the time, then closes.
static RunOutcome receive_from_server(NetSocket sock, char* buffer, std::uint32_t start_ms,
                                      const ClientPlan& plan)
{
    RunOutcome failure;
    if (!client_hint_if_silent(sock, plan.hint_ms, &failure))
        return failure;
    MeterCount count = {start_ms, plan.duration_ms};
    ReceiveResult received = receive_pieces(sock, buffer, plan.piece_bytes, &count);
    if (received.failed)
        return run_call_failed(received.failure);
    if (plan.duration_ms > 0 && !received.peer_closed) {
        // The time is up. What is still on its way counts where the sender
        // then closes, as a Ratewire server does once its own time is up; a
        // source that never ends is reset, its figures those of the time.
        std::uint32_t deadline_ms = tick_ms();
        ReceiveResult rest =
            receive_until_close(sock, buffer, plan.piece_bytes, STREAM_END_WAIT_MS);
        if (rest.failed)
            return run_call_failed(rest.failure);
        if (!rest.peer_closed) {
            close_and_summarize(sock, received.total_bytes, &deadline_ms, true);
            return client_received_outcome(received.total_bytes);
        }
        received.total_bytes += rest.total_bytes;
    }
    close_and_summarize(sock, received.total_bytes, nullptr);
    return client_received_outcome(received.total_bytes);
}

// The run from the host's addresses on.
static RunOutcome connect_and_move(NetSocket sock, const HostAddresses& found,
                                   const RunConfig& config, const ClientPlan& plan, bool threaded,
                                   char* buffer)
{
    RunOutcome failure;
    NetAddress address;
    char address_text[NET_ADDRESS_TEXT_SIZE];
    sock = connect_to_host(sock, found, config, &address, address_text, &failure);
    if (sock == NET_INVALID_SOCKET)
        return failure;
    if (config.latency && !latency_start(&failure)) {
        net_closesocket(sock);
        return failure;
    }
    // Each stream of many opens as the streams begin together.
    if (threaded)
        return run_client_streams(sock, address, address_text, plan, config);
    if (!client_open(sock, 1, plan, &failure)) {
        net_closesocket(sock);
        return failure;
    }
    report->client_connected(address_text, config.port, 1);
    report->client_all_connected();
    latency_hint_if_unanswered(config.port);
    if (plan.datagrams)
        return run_udp_client(sock, address, plan, config);
    std::uint32_t start_ms = meter_start();
    meter_watch(sock, plan.way == CLIENT_SENDS, 1);
    return plan.way == CLIENT_RECEIVES ? receive_from_server(sock, buffer, start_ms, plan)
                                       : send_to_server(sock, buffer, start_ms, plan, config);
}

// The run from its first socket on, with buffer (a run of one connection's;
// nullptr for threads) at hand; with -L, probed from before its connection
// to its end.
static RunOutcome connect_and_run(const RunConfig& config, const ClientPlan& plan, bool threaded,
                                  char* buffer)
{
    // The IPv4 socket is made first, as ever, so that its failure comes
    // before the lookup's.
    RunOutcome failure;
    NetSocket sock = client_socket(false, config, &failure);
    if (sock == NET_INVALID_SOCKET)
        return failure;
    HostAddresses found;
    if (!resolve(config, &found, &failure))
        return failure;
    if (!config.latency)
        return connect_and_move(sock, found, config, plan, threaded, buffer);
    return latency_finish(connect_and_move(sock, found, config, plan, threaded, buffer));
}

RunOutcome run_client(const RunConfig& config)
{
    const ClientPlan plan = client_plan(config);
    // Many streams, or both ways, have threads: the console's writer first,
    // so that no line waits on the output.
    bool threaded = plan.streams > 1 || plan.way == CLIENT_BOTH_WAYS;
    if (threaded && !pool_start(true))
        return run_failed("thread", NO_ERROR_CODE, "ERROR: Failed to start a thread.\n");
    report->client_starting(run_record(config));
    hint_if_no_zero_copy(config.zero_copy);
    // One stream's buffer now, as ever; many streams make theirs as each starts.
    RunOutcome failure;
    char* buffer = threaded ? nullptr : piece_buffer_allocate(plan.piece_bytes, &failure);
    if (!threaded && buffer == nullptr)
        return failure;
    RunOutcome outcome = connect_and_run(config, plan, threaded, buffer);
    // Given back on every way out, so that nothing is left behind at the exit.
    piece_buffer_free(buffer);
    return outcome;
}
