// The client's sockets, each connection's opening (bind, connect, hello),
// the receiving client's word when nothing comes, the allocation's line.
#include "client/connect.h"

#include "meter/report.h"
#include "move/idle_limit.h"
#include "run/socket_options.h"

NetSocket client_socket(bool ipv6, const RunConfig& config, RunOutcome* failure)
{
    NetSocket sock = ipv6 ? net_socket_ipv6() : net_socket();
    if (sock == NET_INVALID_SOCKET) {
        *failure = run_socket_failed("socket", "ERROR: Failed to create socket %d).\n");
        return NET_INVALID_SOCKET;
    }
    if (!socket_options_apply(sock, ipv6, config, failure))
        return NET_INVALID_SOCKET;
    return sock;
}

// The hello of a client that asks the server to send, or both ways.
static bool send_hello(NetSocket sock, int number, const ClientPlan& plan, RunOutcome* failure)
{
    unsigned char bytes[HELLO_UDP_BYTES];
    int length = plan_hello_encode(plan, number, 0, 0, bytes);
    // A new connection's buffers take it whole; a blocking send waits otherwise.
    for (int sent = 0; sent < length;) {
        int taken = net_send(sock, reinterpret_cast<const char*>(bytes) + sent, length - sent);
        if (taken < 0) {
            *failure = run_call_failed(call_failed("send"));
            return false;
        }
        sent += taken;
    }
    return true;
}

bool client_connect(NetSocket sock, const NetAddress& address, const RunConfig& config,
                    RunOutcome* failure, bool* not_connected)
{
    *not_connected = false;
    if (socket_bind_local(sock, config, 0) == NET_SOCKET_ERROR) {
        *failure = run_socket_failed("bind", "\nERROR: Failed to bind() socket %d).\n");
        return false;
    }
    std::uint16_t port = net_htons(static_cast<std::uint16_t>(config.port));
    int connected = address.is_ipv6 ? net_connect_ipv6(sock, address.ipv6, port)
                                    : net_connect(sock, address.ipv4, port);
    if (connected == NET_SOCKET_ERROR) {
        *failure = run_socket_failed("connect", "\nERROR: Failed to connect() socket %d).\n");
        *not_connected = true;
        return false;
    }
    // A send or receive that times out is a failure.
    // Not tested: a socket that refuses the limit goes without one.
    net_set_time_limits(sock, IDLE_LIMIT_MS);
    // Killed before its ending, the client resets the connection, and the
    // server reports a failed transfer instead of a complete one. Not
    // tested: without it a killed client ends with a FIN, as it did before.
    net_set_reset_on_close(sock, true);
    return true;
}

bool client_open(NetSocket sock, int number, const ClientPlan& plan, RunOutcome* failure)
{
    if (plan.hello && !send_hello(sock, number, plan, failure))
        return false;
    // Not tested: a socket that stays blocking ends at the idle limit instead.
    if (plan.duration_ms > 0)
        net_set_nonblocking(sock);
    return true;
}

const char* const NOTHING_RECEIVED_HINT =
    "Nothing received yet: the server is busy with another client, or does not answer "
    "requests to send (is it a Ratewire server?).\n";

bool client_nothing_within(NetSocket sock, std::uint32_t hint_ms, bool* nothing,
                           RunOutcome* failure)
{
    int ready = net_wait_readable(sock, hint_ms);
    if (ready == NET_SOCKET_ERROR) {
        *failure = run_call_failed(call_failed(NET_WAIT_CALL));
        return false;
    }
    *nothing = ready == 0;
    return true;
}

bool client_hint_if_silent(NetSocket sock, std::uint32_t hint_ms, RunOutcome* failure)
{
    bool nothing = false;
    if (!client_nothing_within(sock, hint_ms, &nothing, failure))
        return false;
    if (nothing)
        report->hint(NOTHING_RECEIVED_HINT);
    return true;
}

RunOutcome client_received_outcome(std::int64_t total_bytes)
{
    if (total_bytes == 0)
        return run_failed("recv", NO_ERROR_CODE, "\nERROR: Nothing was received.\n");
    return run_done();
}

RunOutcome client_allocate_failed(int bytes)
{
    return run_failed("allocate", NO_ERROR_CODE, "ERROR: Failed to allocate a buffer of %d bytes.\n",
                      bytes);
}
