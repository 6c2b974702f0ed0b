/*
 * Runs the client's end of a datagram session beside its control connection. It opens a socket
 * connected to the server's port, describes the session in a hello on the control connection, then
 * repeats opening datagrams until the server answers that it is ready. After that it either sends
 * paced datagrams, ends its sending side of the control connection and reads the server's summary
 * line, or with -R receives until the server is done. The session id ties these steps together,
 * since the hello, the datagrams and the ready line must carry the same one.
 */
#include "transfer/udp_client.h"

#include "app/settings.h"
#include "meter/meter.h"
#include "meter/report.h"
#include "platform/memory.h"
#include "platform/tick.h"
#include "transfer/closing_formats.h"
#include "transfer/datagram.h"
#include "transfer/client_connect.h"
#include "transfer/hello.h"
#include "transfer/idle_limit.h"
#include "transfer/sending.h"
#include "transfer/socket_options.h"
#include "transfer/transfer_error.h"
#include "transfer/udp_session.h"

#include <cstdio>
#include <cstring>

// How often the client sends its opening datagram while it waits (ms).
static const std::uint32_t OPENING_EVERY_MS = 100;

// A session id no other client is likely to have chosen.
static std::uint32_t new_session_id()
{
    // Two clocks and the address of a local variable are mixed, so that clients started at the
    // same moment are still likely to differ.
    std::uint64_t mixed = fine_clock_us() ^ (static_cast<std::uint64_t>(tick_ms()) << 32) ^
                          reinterpret_cast<std::uintptr_t>(&mixed);
    // Only the low 32 bits are returned, so the shifts and the multiplication first carry the high
    // bits, where the tick count was put, down into them.
    mixed ^= mixed >> 33;
    mixed *= 0xFF51AFD7ED558CCDull;
    mixed ^= mixed >> 33;
    return static_cast<std::uint32_t>(mixed);
}

[[noreturn]] static void no_udp_answer()
{
    exit_on_error("udp", NO_ERROR_CODE, "\nERROR: The server does not answer UDP requests.\n");
}

// The session's datagram socket, connected to the server's port.
static NetSocket open_udp_socket(const NetAddress& address)
{
    NetSocket sock = net_udp_socket(address.is_ipv6);
    if (sock == NET_INVALID_SOCKET)
        exit_on_socket_error("socket", "ERROR: Failed to create socket %d).\n");
    NetAddress any;
    std::memset(&any, 0, sizeof any);
    any.is_ipv6 = address.is_ipv6;
    // Port 0 lets the system choose a free port, which send_udp_hello reads back. Without a given
    // local address the all-zero one is bound, which means any interface.
    if (net_udp_bind(sock, local_address_given() ? local_address() : any, 0) == NET_SOCKET_ERROR)
        exit_on_socket_error("bind", "\nERROR: Failed to bind() socket %d).\n");
    std::uint16_t port = net_htons(static_cast<std::uint16_t>(settings.tcp_port));
    // Connecting a datagram socket sends nothing: it fixes where net_send goes and lets in only
    // datagrams from that address and port.
    if (net_udp_connect(sock, address, port) == NET_SOCKET_ERROR)
        exit_on_socket_error("connect", "\nERROR: Failed to connect() socket %d).\n");
    return sock;
}

static void send_udp_hello(NetSocket control, NetSocket sock, std::uint32_t session)
{
    Hello hello = {};
    hello.mode = HELLO_UDP;
    hello.piece_bytes = static_cast<std::uint32_t>(settings.piece_bytes);
    hello.amount_bytes = settings.megabytes_given ? byte_budget(settings.megabytes) : 0;
    hello.duration_ms = static_cast<std::uint32_t>(settings.seconds) * 1000u;
    hello.server_sends_datagrams = settings.reverse;
    hello.bits_per_second = settings.bits_per_second;
    hello.session = session;
    std::uint16_t port = 0;
    // The port is known only once the socket is bound, so open_udp_socket must come first. It is
    // read in network order and turned to the host's for the Hello.
    net_udp_local_port(sock, &port);
    hello.udp_port = net_ntohs(port);
    unsigned char bytes[HELLO_UDP_BYTES];
    hello_encode(hello, bytes);
    if (!control_send(control, reinterpret_cast<const char*>(bytes), HELLO_UDP_BYTES))
        exit_on_call_failure(call_failed("send"));
}

// Sends opening datagrams, so that the server (and any NAT between) learns
// where the session's datagrams come from, until the server is ready.
static void await_ready(NetSocket control, NetSocket sock, std::uint32_t session)
{
    unsigned char opening[DATAGRAM_HEADER_BYTES];
    datagram_encode({session, OPENING_SEQUENCE, 0}, opening);
    // Ticks are unsigned, so the difference stays right when the counter wraps: from 4294967290 to
    // 10 is 16 ms.
    const std::uint32_t since_ms = tick_ms();
    for (;;) {
        std::uint32_t waited_ms = tick_ms() - since_ms;
        if (waited_ms >= UDP_OPENING_WAIT_MS)
            no_udp_answer();
        // Refused by the host (nothing listens on UDP there) is no answer either.
        net_send(sock, reinterpret_cast<const char*>(opening), DATAGRAM_HEADER_BYTES);
        // This wait also paces the openings: without an answer it ends after OPENING_EVERY_MS and
        // the loop sends another, which makes up for lost ones.
        int ready = net_wait_readable(control, OPENING_EVERY_MS);
        if (ready == NET_SOCKET_ERROR)
            exit_on_wait_error();
        if (ready == 0)
            continue;
        char line[CONTROL_LINE_BYTES];
        double number;
        // The line must be a ready one for this very session; a double holds every 32-bit id
        // exactly, so the comparison is exact too. The read gets only what was left of the opening
        // wait before this round.
        if (control_read_line(control, line, UDP_OPENING_WAIT_MS - waited_ms) <= 0 ||
            std::strstr(line, "\"event\":\"ready\"") == nullptr ||
            !json_line_number(line, "session", &number) || number != session)
            no_udp_answer();
        return;
    }
}

// The server's figures of the session, from its summary line: of what it
// received, or with -R of what it sent.
static bool read_peer_summary(const char* line, Summary* summary, UdpFigures* figures)
{
    // The numbers are read as doubles, exact for whole numbers up to 2^53, and cast back to
    // integers below.
    double bytes, elapsed_ms, peak = 0.0, datagrams, expected, lost, out_of_order, duplicates,
        jitter, stray;
    if (!json_line_number(line, "bytes", &bytes) ||
        !json_line_number(line, "elapsed_ms", &elapsed_ms) ||
        !json_line_number(line, "datagrams", &datagrams))
        return false;
    // The server's start is not known here, so the summary is built from a zero start and the
    // elapsed time that the line gives.
    MeasureStart none = {0, 0.0, 0.0};
    // With -R the server's figures are of sending, with no losses to tell: the three fields above
    // are enough, and a missing peak stays 0.
    if (settings.reverse) {
        json_line_number(line, "peak_bytes_per_second", &peak);
        *summary = summary_since(none, static_cast<std::int64_t>(bytes),
                                 static_cast<std::uint32_t>(elapsed_ms), static_cast<float>(peak),
                                 SENT_CLOSING_FORMAT);
        *figures = {false, static_cast<std::int64_t>(datagrams), 0, 0, 0, 0, 0.0, 0};
        summary->cpu_user_s = 0.0;
        summary->cpu_system_s = 0.0;
        summary->udp = figures;
        summary->heading = "Server:";
        return true;
    }
    // For a receiving server each of these fields is required too: one missing fails the whole
    // line, so no unset figure is ever shown.
    if (!json_line_number(line, "peak_bytes_per_second", &peak) ||
        !json_line_number(line, "expected", &expected) ||
        !json_line_number(line, "lost", &lost) ||
        !json_line_number(line, "out_of_order", &out_of_order) ||
        !json_line_number(line, "duplicates", &duplicates) ||
        !json_line_number(line, "jitter_ms", &jitter) || !json_line_number(line, "stray", &stray))
        return false;
    *summary = summary_since(none, static_cast<std::int64_t>(bytes),
                             static_cast<std::uint32_t>(elapsed_ms), static_cast<float>(peak),
                             RECEIVED_CLOSING_FORMAT);
    summary->cpu_user_s = 0.0;
    summary->cpu_system_s = 0.0;
    figures->receiving = true;
    figures->datagrams = static_cast<std::int64_t>(datagrams);
    figures->expected = static_cast<std::int64_t>(expected);
    figures->lost = static_cast<std::int64_t>(lost);
    figures->out_of_order = static_cast<std::int64_t>(out_of_order);
    figures->duplicates = static_cast<std::int64_t>(duplicates);
    figures->jitter_ms = jitter;
    figures->stray = static_cast<std::int64_t>(stray);
    // The summary points at the caller's figures, which must therefore outlive its use.
    summary->udp = figures;
    summary->heading = "Server:";
    return true;
}

// Shows the server's block under the client's own.
static void report_peer(const char* line)
{
    // Both must live until report->peer_summary returns, since peer holds pointers to peer_figures
    // and peer_end_ms.
    Summary peer;
    UdpFigures peer_figures;
    if (!read_peer_summary(line, &peer, &peer_figures))
        exit_on_error("udp", NO_ERROR_CODE, "\nERROR: The server's summary cannot be read.\n");
    // The server's time, from its start as zero.
    std::uint32_t peer_end_ms = peer.elapsed_ms;
    peer.start_ms = 0;
    peer.end_ms = &peer_end_ms;
    report->peer_summary(peer);
}

// -u -R: receives the server's datagrams until it ends its side, then shows
// what came and what the server says it sent.
static void receive_from_server(NetSocket control, NetSocket sock, const NetAddress& address,
                                std::uint32_t session)
{
    // Static storage starts out zeroed, so copying it clears the fields that are not set below.
    static UdpReceiving zeros;
    UdpReceiving receiving = zeros;
    receiving.control = control;
    receiving.sock = sock;
    receiving.listener = NET_INVALID_SOCKET;
    receiving.peer = address;
    receiving.id = session;
    receiving.live = true;
    receiving.connection = 1;
    datagram_count_start(&receiving.count);
    receiving.buffer = page_aligned_alloc(UDP_BUFFER_BYTES);
    if (receiving.buffer == nullptr)
        exit_on_error("allocate", NO_ERROR_CODE, "ERROR: Failed to allocate a buffer of %d bytes.\n",
                      UDP_BUFFER_BYTES);
    net_set_nonblocking(sock);
    MeasureStart measured = measure_start();
    // Starts at the measure's own start, so that a session without any arrival has an elapsed time
    // of 0.
    receiving.last_arrival_ms = measured.start_ms;
    float peak_cps = 0.0f;
    CallFailure failure = {"recv", 0};
    if (!udp_receive(&receiving, measured.start_ms, &peak_cps, &failure)) {
        // NO_ERROR_CODE means that no call failed but the idle limit ran out.
        if (failure.code == NO_ERROR_CODE)
            exit_on_error("recv", NO_ERROR_CODE, "\nERROR: Nothing from the server for %u seconds.\n",
                          IDLE_LIMIT_MS / 1000);
        exit_on_call_failure(failure);
    }
    page_aligned_free(receiving.buffer);
    net_closesocket(sock);
    // Turned off before the close, so that the control connection ends in the ordinary way and not
    // with a reset.
    net_set_reset_on_close(control, false);
    net_closesocket(control);
    UdpFigures figures = udp_figures_of(receiving.count, receiving.stray);
    // Time counts up to the last arrival, not to the end of the waiting: with a start at 1000 and
    // the last datagram at 6000, the rate is taken over 5000 ms even if the server's end came
    // later.
    std::uint32_t end_ms = receiving.last_arrival_ms;
    Summary summary = summary_since(measured, receiving.count.bytes, end_ms - measured.start_ms,
                                    peak_cps, CLIENT_CLOSING_FORMAT);
    summary.udp = &figures;
    summary.end_ms = &end_ms;
    report->summary(summary);
    report_peer(receiving.said);
    // Comes last because it may end the process, and both ends' figures must be shown before that.
    client_exit_if_nothing_received(receiving.count.bytes);
}

void run_udp_client(NetSocket control, const NetAddress& address)
{
    NetSocket sock = open_udp_socket(address);
    std::uint32_t session = new_session_id();
    // The steps depend on each other: the hello tells the server the session and port to expect,
    // and data may go only after the ready line, when the server has its socket for the session in
    // place.
    send_udp_hello(control, sock, session);
    await_ready(control, sock, session);
    if (settings.reverse) {
        receive_from_server(control, sock, address, session);
        return;
    }
    std::size_t batch_bytes = udp_batch_bytes(settings.piece_bytes);
    char* buffer = page_aligned_alloc(batch_bytes);
    if (buffer == nullptr)
        exit_on_error("allocate", NO_ERROR_CODE, "ERROR: Failed to allocate a buffer of %d bytes.\n",
                      static_cast<int>(batch_bytes));
    // Only the header at the front is rewritten for each datagram, so the rest of the payload goes
    // out as these zeros.
    std::memset(buffer, 0, batch_bytes);
    SendBounds bounds = send_bounds(settings.megabytes, settings.seconds);
    // With both an amount and a time given, the amount is set as the budget too, so that it can
    // end the sending before the time does.
    if (settings.megabytes_given && settings.seconds_given && settings.seconds > 0)
        bounds.budget = byte_budget(settings.megabytes);
    meter_start();
    std::int64_t sent = 0;
    std::int64_t sent_bytes = 0;
    if (!udp_send_datagrams(sock, buffer, settings.piece_bytes, session, settings.bits_per_second,
                            bounds.budget, bounds.duration_ms, true, &sent, &sent_bytes))
        exit_on_call_failure(call_failed("send"));
    // Taken before the server drains and answers, so that this wait does not lower the sending
    // rate.
    std::uint32_t end_ms = tick_ms();
    net_closesocket(sock);
    page_aligned_free(buffer);
    // The end of the sending, for the server to drain and answer.
    net_shutdown_send(control);
    char line[CONTROL_LINE_BYTES];
    int length = control_read_line(control, line, CONTROL_LINE_WAIT_MS);
    // 0 is a failure as well: the server closed the connection without sending a summary.
    if (length <= 0)
        exit_on_call_failure(call_failed("recv"));
    net_set_reset_on_close(control, false);
    net_closesocket(control);
    // The sender knows only what it sent, so that count stands as both datagrams and expected, and
    // the receiver's figures are 0.
    UdpFigures sent_figures = {false, sent, sent, 0, 0, 0, 0.0, 0};
    Summary summary = meter_summary(sent_bytes, CLIENT_CLOSING_FORMAT, &end_ms);
    summary.udp = &sent_figures;
    report->summary(summary);
    report_peer(line);
}
