#include "move/datagrams.h"

#include "meter/meter.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "wire/datagram.h"
#include "wire/probe.h"
#include "move/idle_limit.h"
#include "move/sending.h"
#include "run/failure.h"

#include <cstdlib>
#include <cstring>

bool udp_same_host(const NetAddress& from, const NetAddress& peer)
{
    if (from.is_ipv6 != peer.is_ipv6)
        return false;
    if (!from.is_ipv6)
        return from.ipv4 == peer.ipv4;
    return std::memcmp(from.ipv6.bytes, peer.ipv6.bytes, sizeof from.ipv6.bytes) == 0;
}

bool control_send_line(NetSocket control, const char* line)
{
    return control_send(control, line, static_cast<int>(std::strlen(line)));
}

bool control_send(NetSocket control, const char* bytes, int length)
{
    for (int sent = 0; sent < length;) {
        int taken = net_send(control, bytes + sent, length - sent);
        if (taken == NET_WOULD_BLOCK) {
            if (net_wait_to_send(control, false, CONTROL_LINE_WAIT_MS) <= 0)
                return false;
            continue;
        }
        if (taken < 0)
            return false;
        sent += taken;
    }
    return true;
}

int control_read_line(NetSocket control, char* line, std::uint32_t timeout_ms)
{
    const std::uint32_t since_ms = tick_ms();
    int have = 0;
    for (;;) {
        std::uint32_t waited_ms = tick_ms() - since_ms;
        if (waited_ms >= timeout_ms || net_wait_readable(control, timeout_ms - waited_ms) != 1)
            return -1;
        int got = net_recv(control, line + have, 1);
        if (got == NET_WOULD_BLOCK)
            continue;
        if (got < 0)
            return -1;
        if (got == 0 || (line[have] != '\n' && have + 1 == CONTROL_LINE_BYTES - 1)) {
            line[0] = '\0';
            return CONTROL_LINE_NONE;
        }
        if (line[have] == '\n') {
            line[have] = '\0';
            return have;
        }
        ++have;
    }
}

UdpFigures udp_figures_of(const DatagramCount& count, std::int64_t stray)
{
    UdpFigures figures;
    figures.receiving = true;
    figures.datagrams = count.datagrams;
    figures.expected = datagrams_expected(count);
    figures.lost = datagrams_lost(count);
    figures.out_of_order = count.out_of_order;
    figures.duplicates = count.duplicates;
    figures.jitter_ms = datagram_jitter_ms(count);
    figures.stray = stray;
    return figures;
}

// How often a sending session looks at its control connection (ms).
static const std::uint32_t CONTROL_LOOK_EVERY_MS = 100;

// Waits until the pace lets the next datagram go, or part of the way: a
// short sleep lets the credit of what follows build up to a burst well
// within the pacer's, so that a fast pace neither spins nor loses credit;
// a long one ends in time to look at the control connection.
static void wait_for_pace(std::uint64_t wait_us)
{
    const std::uint64_t LONGEST_SHORT_SLEEP_US = 400;
    if (wait_us >= 2000) {
        std::uint64_t sleep_ms = wait_us / 1000 - 1;
        thread_sleep_ms(static_cast<std::uint32_t>(
            sleep_ms < CONTROL_LOOK_EVERY_MS ? sleep_ms : CONTROL_LOOK_EVERY_MS));
    } else
        thread_sleep_us(static_cast<std::uint32_t>(
            wait_us < LONGEST_SHORT_SLEEP_US ? wait_us : LONGEST_SHORT_SLEEP_US));
}

// The size of the next datagram: a whole one, or what is left of the budget,
// never less than a header.
static int next_size(std::uint64_t budget, std::uint64_t left, int datagram_bytes)
{
    int size = budget != NO_BUDGET && left < static_cast<std::uint64_t>(datagram_bytes)
                   ? static_cast<int>(left)
                   : datagram_bytes;
    return size < DATAGRAM_HEADER_BYTES ? DATAGRAM_HEADER_BYTES : size;
}

// Whether the control connection has ended, looked at without waiting:
// at its end of stream (result->end PEER_GONE), or with a failed receive or
// wait (FAILED, in result->failure). What the peer wrote is read and dropped.
static bool control_ended(NetSocket control, DatagramsSent* result)
{
    int ready = net_wait_readable(control, 0);
    if (ready == NET_SOCKET_ERROR) {
        result->end = DATAGRAMS_FAILED;
        result->failure = call_failed(NET_WAIT_CALL);
        return true;
    }
    if (ready == 0)
        return false;
    char said[64];
    int got = net_recv(control, said, sizeof said);
    if (got == 0) {
        result->end = DATAGRAMS_PEER_GONE;
        return true;
    }
    if (got < 0 && got != NET_WOULD_BLOCK) {
        result->end = DATAGRAMS_FAILED;
        result->failure = call_failed("recv");
        return true;
    }
    return false;
}

// Writes into buffer the headers of as many datagrams as the pace lets go
// at now_us, from sequence on, within left of budget; their lengths go to
// lengths. Returns how many: at least one, at most udp_batch_count's.
static int batch_datagrams(char* buffer, int datagram_bytes, DatagramHeader header,
                           std::uint64_t sequence, const Pacer& pacer, std::uint64_t budget,
                           std::uint64_t left, std::uint64_t now_us, int* lengths)
{
    Pacer batch_pacer = pacer;
    const int most = udp_batch_count(datagram_bytes);
    int batched = 0;
    do {
        int size = next_size(budget, left, datagram_bytes);
        header.sent_us = now_us;
        header.sequence = sequence + static_cast<unsigned>(batched);
        datagram_encode(header, reinterpret_cast<unsigned char*>(buffer) +
                                    static_cast<std::ptrdiff_t>(batched) * datagram_bytes);
        lengths[batched++] = size;
        pacer_sent(&batch_pacer, size);
        if (budget != NO_BUDGET)
            left -= static_cast<std::uint64_t>(size) < left ? static_cast<std::uint64_t>(size)
                                                            : left;
    } while (batched < most && (budget == NO_BUDGET || left > 0) &&
             pacer_wait_us(&batch_pacer, next_size(budget, left, datagram_bytes), now_us) == 0);
    return batched;
}

DatagramsSent udp_send_datagrams(NetSocket sock, NetSocket control, char* buffer,
                                 int datagram_bytes, std::uint32_t session,
                                 std::uint64_t bits_per_second, std::uint64_t budget,
                                 std::uint32_t duration_ms, bool metered, FlowCount* count)
{
    const std::uint32_t start_ms = tick_ms();
    std::uint32_t looked_ms = start_ms;
    Pacer pacer = pacer_start(bits_per_second, datagram_bytes, fine_clock_us());
    std::uint64_t left = budget;
    const DatagramHeader header = {session, 0, 0};
    int lengths[NET_DATAGRAM_BATCH];
    DatagramsSent result = {DATAGRAMS_DONE, {"send", 0}, 0, 0};
    for (;;) {
        if (budget != NO_BUDGET && left == 0)
            return result;
        if (control != NET_INVALID_SOCKET && tick_ms() - looked_ms >= CONTROL_LOOK_EVERY_MS) {
            looked_ms = tick_ms();
            if (control_ended(control, &result))
                return result;
        }
        std::uint64_t now_us = fine_clock_us();
        std::uint64_t wait_us = pacer_wait_us(&pacer, next_size(budget, left, datagram_bytes),
                                              now_us);
        if (wait_us > 0) {
            wait_for_pace(wait_us);
            // A report due meanwhile, the one at the time's end too, is made now.
            if (metered)
                meter_report_if_due();
        } else {
            // As many as the pace lets go now, in one call.
            int batched = batch_datagrams(buffer, datagram_bytes, header,
                                          static_cast<std::uint64_t>(result.datagrams), pacer,
                                          budget, left, now_us, lengths);
            int went = net_send_datagrams(sock, buffer, datagram_bytes, lengths, batched);
            // No room for so long, or a failed wait, ends the sending.
            int room = went == NET_WOULD_BLOCK ? net_wait_to_send(sock, false, CONTROL_LINE_WAIT_MS)
                                               : 0;
            if (room > 0)
                continue;
            if (went < 0) {
                result.end = DATAGRAMS_FAILED;
                result.failure = call_failed(room == NET_SOCKET_ERROR ? NET_WAIT_CALL : "send");
                return result;
            }
            int went_bytes = 0;
            for (int i = 0; i < went; ++i)
                went_bytes += lengths[i];
            pacer_sent(&pacer, went_bytes);
            result.datagrams += went;
            result.bytes += went_bytes;
            if (budget != NO_BUDGET)
                left -= static_cast<std::uint64_t>(went_bytes) < left
                            ? static_cast<std::uint64_t>(went_bytes) : left;
            if (metered)
                meter_add(went_bytes);
            if (count != nullptr)
                count_moved(count, went_bytes, result.bytes);
        }
        if (duration_ms > 0 && tick_ms() - start_ms >= duration_ms)
            return result;
    }
}

UdpReceiving udp_receiving_of(NetSocket control, const NetAddress& peer, std::uint32_t id,
                              int connection)
{
    UdpReceiving receiving;
    std::memset(&receiving, 0, sizeof receiving);
    receiving.control = control;
    receiving.sock = NET_INVALID_SOCKET;
    receiving.listener = NET_INVALID_SOCKET;
    receiving.peer = peer;
    receiving.id = id;
    receiving.connection = connection;
    datagram_count_start(&receiving.count);
    return receiving;
}

// Whether a datagram is the session's by where it came from: once opened,
// from where its opening came (the session's socket is connected there; the
// shared port's strays carry no such check), before, from the control
// connection's host.
static bool from_the_session(const UdpReceiving& session, const NetDatagram& datagram)
{
    if (!session.opened)
        return udp_same_host(datagram.from, session.peer);
    return udp_same_host(datagram.from, session.opener) &&
           datagram.from_port == session.opener_port;
}

void udp_take_datagram(UdpReceiving* session, const unsigned char* head,
                          const NetDatagram& datagram, std::uint64_t arrived_us)
{
    if (probe_answerable(head, datagram.length)) {
        if (session->probe_seen != nullptr)
            session->probe_seen(head, datagram);
        return;
    }
    DatagramHeader header;
    if (!datagram_decode(head, datagram.length, &header) || header.session != session->id ||
        !from_the_session(*session, datagram)) {
        ++session->stray;
        return;
    }
    if (header.sequence == OPENING_SEQUENCE) {
        if (!session->opened) {
            session->opened = true;
            session->opener = datagram.from;
            session->opener_port = datagram.from_port;
        }
        return;
    }
    if (!datagram_count(&session->count, header, datagram.length, arrived_us)) {
        ++session->stray;
        return;
    }
    session->last_arrival_ms = tick_ms();
}

// Room for a header, or a whole latency probe.
static const int HEAD_BYTES = PROBE_MAX_BYTES;

bool udp_read_datagrams(UdpReceiving* session, NetSocket sock)
{
    unsigned char heads[NET_DATAGRAM_BATCH * HEAD_BYTES];
    NetDatagram datagrams[NET_DATAGRAM_BATCH];
    for (int round = 0; round < 16; ++round) {
        int got = net_recv_datagrams(sock, reinterpret_cast<char*>(heads), HEAD_BYTES,
                                     datagrams, NET_DATAGRAM_BATCH, session->buffer,
                                     UDP_BUFFER_BYTES);
        if (got == NET_WOULD_BLOCK)
            return true;
        if (got < 0)
            return false;
        std::uint64_t arrived_us = fine_clock_us();
        for (int i = 0; i < got; ++i)
            udp_take_datagram(session, heads + i * HEAD_BYTES, datagrams[i], arrived_us);
        if (session->shared_bytes != nullptr)
            session->shared_bytes->store(session->count.bytes, std::memory_order_relaxed);
        if (got < NET_DATAGRAM_BATCH)
            return true;
    }
    return true;
}
// The receiving end's interval report, unless the pool's sampler has the live line.
static void report_interval(UdpReceiving* session, std::uint32_t now, std::uint32_t start_ms,
                            std::uint32_t* last_ms, std::int64_t* last_bytes, float* peak_cps)
{
    UdpFigures figures = udp_figures_of(session->count, session->stray);
    IntervalSample interval;
    interval.connection = session->connection;
    interval.direction = FLOW_ONE_WAY;
    interval.elapsed_ms = now - start_ms;
    interval.interval_ms = now - *last_ms;
    interval.bytes = session->count.bytes - *last_bytes;
    interval.cps = meter_rate(static_cast<double>(interval.bytes), interval.interval_ms);
    interval.tcp = UNKNOWN_TCP_FIGURES;
    interval.omitted = false;
    interval.udp = &figures;
    interval.label = session->label;
    ProbeInterval probe;
    interval.probe = meter_probe_interval(nullptr, 0, &probe);
    report->progress(interval);
    if (interval.cps > *peak_cps)
        *peak_cps = interval.cps;
    *last_ms = now;
    *last_bytes = session->count.bytes;
}

// How long to go on receiving once the client has ended its side: a quarter
// second, or two of the control connection's round trips where longer.
static std::uint32_t drain_ms(NetSocket control)
{
    TcpKernelRecord record;
    std::uint32_t twice_rtt_ms = net_tcp_record(control, &record) ? record.rtt_us / 500 : 0;
    return twice_rtt_ms > UDP_SHORTEST_DRAIN_MS ? twice_rtt_ms : UDP_SHORTEST_DRAIN_MS;
}

// Receives the client's datagrams until it ends its side of the control
// connection, and a drain after. Returns false on a failure, in *failure.
bool udp_receive(UdpReceiving* session, std::uint32_t start_ms, float* peak_cps,
                 CallFailure* failure)
{
    // The datagrams, the control connection, the strays; once the peer has
    // ended its side, its connection stays readable and leaves the wait.
    NetSocket socks[3] = {session->sock, session->control, session->listener};
    NetSocket draining_socks[2] = {session->sock, session->listener};
    int count = session->listener != NET_INVALID_SOCKET ? 3 : 2;
    const std::uint32_t interval_ms = meter_report_interval_ms();
    std::uint32_t last_ms = start_ms;
    std::int64_t last_bytes = 0;
    std::uint32_t last_heard_ms = start_ms;
    bool draining = false;
    std::uint32_t drain_start_ms = 0;
    std::uint32_t drain_for_ms = 0;
    for (;;) {
        std::uint32_t now = tick_ms();
        if (draining && now - drain_start_ms >= drain_for_ms)
            return true;
        if (session->most_ms > 0 && now - start_ms >= session->most_ms)
            return true;
        if (now - last_heard_ms >= IDLE_LIMIT_MS) {
            *failure = {"recv", NO_ERROR_CODE};  // the idle limit
            return false;
        }
        std::uint32_t wait_ms = interval_ms - (now - last_ms < interval_ms ? now - last_ms : 0);
        if (draining && drain_for_ms - (now - drain_start_ms) < wait_ms)
            wait_ms = drain_for_ms - (now - drain_start_ms);
        int ready = draining ? net_wait_readable_among(draining_socks, count - 1, wait_ms)
                             : net_wait_readable_among(socks, count, wait_ms);
        if (ready < 0) {
            *failure = call_failed(NET_WAIT_CALL);
            return false;
        }
        // The same bits whichever was waited on: 1 datagrams, 2 control, 4 strays.
        if (draining)
            ready = (ready & 1) | (ready & 2) << 1;
        std::int64_t before = session->count.datagrams;
        if ((ready & 1) != 0 && !udp_read_datagrams(session, session->sock)) {
            *failure = call_failed("recv");
            return false;
        }
        if ((ready & 4) != 0)
            udp_read_datagrams(session, session->listener);
        if ((ready & 2) != 0 && !draining) {
            // What the peer says before its end is kept, as far as a line goes.
            char said[CONTROL_LINE_BYTES];
            int got = net_recv(session->control, said, sizeof said);
            int room = CONTROL_LINE_BYTES - 1 - session->said_length;
            if (got > 0) {
                int kept = got < room ? got : room;
                std::memcpy(session->said + session->said_length, said,
                            static_cast<std::size_t>(kept));
                session->said_length += kept;
                session->said[session->said_length] = '\0';
            }
            if (got < 0 && got != NET_WOULD_BLOCK) {
                *failure = call_failed("recv");
                return false;
            }
            if (got == 0) {
                draining = true;
                drain_start_ms = tick_ms();
                drain_for_ms = drain_ms(session->control);
            }
        }
        now = tick_ms();
        // The session's datagrams alone keep it: a peer that trickles bytes
        // on the control connection holds nothing.
        if (session->count.datagrams != before)
            last_heard_ms = now;
        if (now - last_ms >= interval_ms && session->live)
            report_interval(session, now, start_ms, &last_ms, &last_bytes, peak_cps);
    }
}

