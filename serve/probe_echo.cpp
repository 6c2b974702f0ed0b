// The probe echo: one thread, the datagram sockets of the server's port,
// and the limits every answer passes, whoever read the probe.
#include "serve/probe_echo.h"

#include "platform/thread.h"
#include "platform/tick.h"
#include "serve/probe_limits.h"
#include "wire/datagram.h"
#include "wire/probe.h"

#include <atomic>
#include <cstring>
#include <new>

// Set once before the thread starts; the limits under the lock, which a
// session's thread takes too.
static NetSocket echo_ipv4 = NET_INVALID_SOCKET;
static NetSocket echo_ipv6 = NET_INVALID_SOCKET;
static ThreadLock* limits_lock = nullptr;
static ProbeLimits* limits = nullptr;
// Sessions reading each family's socket (IPv4, IPv6).
static std::atomic<int> sessions_reading[2];

void probe_echo_session_begin(bool ipv6)
{
    sessions_reading[ipv6 ? 1 : 0].fetch_add(1);
}

void probe_echo_session_end(bool ipv6)
{
    sessions_reading[ipv6 ? 1 : 0].fetch_sub(1);
}

static bool left_to_sessions(bool ipv6)
{
    return sessions_reading[ipv6 ? 1 : 0].load() > 0;
}

// Each family's datagrams kept for the sessions, under the lock: a ring of
// the newest, each dropped once older than a session waits for its opening.
struct KeptRing {
    KeptDatagram datagrams[PROBE_ECHO_KEPT];
    std::uint32_t kept_ms[PROBE_ECHO_KEPT];
    int first;
    int count;
};
static KeptRing* kept_rings = nullptr;
static const std::uint32_t KEPT_FOR_MS = 5000;

static void keep(const unsigned char* head, const NetDatagram& datagram)
{
    KeptRing& ring = kept_rings[datagram.from.is_ipv6 ? 1 : 0];
    int at = (ring.first + ring.count) % PROBE_ECHO_KEPT;
    if (ring.count == PROBE_ECHO_KEPT)
        ring.first = (ring.first + 1) % PROBE_ECHO_KEPT;
    else
        ++ring.count;
    std::memcpy(ring.datagrams[at].head, head, PROBE_MAX_BYTES);
    ring.datagrams[at].datagram = datagram;
    ring.kept_ms[at] = tick_ms();
}

int probe_echo_take_kept(bool ipv6, std::uint32_t session, KeptDatagram* kept)
{
    if (kept_rings == nullptr)
        return 0;
    int taken = 0;
    std::uint32_t now_ms = tick_ms();
    thread_lock(limits_lock);
    KeptRing& ring = kept_rings[ipv6 ? 1 : 0];
    // The session's own taken, the others' closed up behind them, in order.
    int left = 0;
    for (int i = 0; i < ring.count; ++i) {
        int at = (ring.first + i) % PROBE_ECHO_KEPT;
        if (now_ms - ring.kept_ms[at] >= KEPT_FOR_MS)
            continue;
        DatagramHeader header;
        const KeptDatagram& datagram = ring.datagrams[at];
        if (datagram_decode(datagram.head, datagram.datagram.length, &header) &&
            header.session == session) {
            kept[taken++] = datagram;
            continue;
        }
        int to = (ring.first + left++) % PROBE_ECHO_KEPT;
        if (to != at) {
            ring.datagrams[to] = datagram;
            ring.kept_ms[to] = ring.kept_ms[at];
        }
    }
    ring.count = left;
    thread_unlock(limits_lock);
    return taken;
}

void probe_echo_answer(const unsigned char* bytes, const NetDatagram& datagram)
{
    if (limits == nullptr || !probe_answerable(bytes, datagram.length))
        return;
    NetSocket sock = datagram.from.is_ipv6 ? echo_ipv6 : echo_ipv4;
    if (sock == NET_INVALID_SOCKET)
        return;
    thread_lock(limits_lock);
    bool admitted = probe_limits_admit(limits, datagram.from, tick_ms());
    thread_unlock(limits_lock);
    // The same bytes, no more: an answer is never larger than its probe.
    // Not tested: an answer the socket would not take is a probe lost.
    if (admitted)
        net_send_to(sock, reinterpret_cast<const char*>(bytes), datagram.length, datagram.from,
                    datagram.from_port);
}

// Reads what waits on sock (of the family ipv6 says) and answers the
// probes among it; the rest is kept for the sessions.
static void answer_waiting(NetSocket sock, bool ipv6)
{
    unsigned char heads[NET_DATAGRAM_BATCH * PROBE_MAX_BYTES];
    // A larger datagram comes in cut to one byte more than a probe's
    // largest, so that its length tells it is none.
    char whole[PROBE_MAX_BYTES + 1];
    NetDatagram datagrams[NET_DATAGRAM_BATCH];
    // A session begun meanwhile reads the socket from then on.
    for (int round = 0; round < 4 && !left_to_sessions(ipv6); ++round) {
        int got = net_recv_datagrams(sock, reinterpret_cast<char*>(heads), PROBE_MAX_BYTES,
                                     datagrams, NET_DATAGRAM_BATCH, whole, sizeof whole);
        if (got <= 0)
            return;
        for (int i = 0; i < got; ++i) {
            const unsigned char* head = heads + i * PROBE_MAX_BYTES;
            if (probe_answerable(head, datagrams[i].length)) {
                probe_echo_answer(head, datagrams[i]);
                continue;
            }
            thread_lock(limits_lock);
            keep(head, datagrams[i]);
            thread_unlock(limits_lock);
        }
        if (got < NET_DATAGRAM_BATCH)
            return;
    }
}

// How long the thread waits at a time, so that it takes a socket back soon
// after the last session that read it has ended (ms).
static const std::uint32_t ECHO_WAIT_MS = 20;

static void echo_thread(void*)
{
    for (;;) {
        NetSocket socks[2];
        bool ipv6[2];
        int count = 0;
        if (echo_ipv4 != NET_INVALID_SOCKET && !left_to_sessions(false)) {
            ipv6[count] = false;
            socks[count++] = echo_ipv4;
        }
        if (echo_ipv6 != NET_INVALID_SOCKET && !left_to_sessions(true)) {
            ipv6[count] = true;
            socks[count++] = echo_ipv6;
        }
        if (count == 0) {
            thread_sleep_ms(ECHO_WAIT_MS);
            continue;
        }
        // Idle, it wakes for a probe alone; beside a session, often enough
        // to take the socket back after it.
        bool all_mine = (echo_ipv4 == NET_INVALID_SOCKET || !left_to_sessions(false)) &&
                        (echo_ipv6 == NET_INVALID_SOCKET || !left_to_sessions(true));
        int ready = net_wait_readable_among(socks, count, all_mine ? 1000 : ECHO_WAIT_MS);
        // A failed wait ends no server: it is tried again after a pause.
        if (ready < 0) {
            thread_sleep_ms(100);
            continue;
        }
        for (int i = 0; i < count; ++i)
            if ((ready & 1 << i) != 0)
                answer_waiting(socks[i], ipv6[i]);
    }
}

bool probe_echo_start(const Listeners& listeners)
{
    echo_ipv4 = listeners.datagram_ipv4;
    echo_ipv6 = listeners.datagram_ipv6;
    if (echo_ipv4 == NET_INVALID_SOCKET && echo_ipv6 == NET_INVALID_SOCKET)
        return true;
    limits_lock = thread_lock_create();
    limits = new (std::nothrow) ProbeLimits;
    kept_rings = new (std::nothrow) KeptRing[2]();
    if (limits_lock == nullptr || limits == nullptr || kept_rings == nullptr) {
        delete limits;
        limits = nullptr;
        delete[] kept_rings;
        kept_rings = nullptr;
        return false;
    }
    probe_limits_start(limits, tick_ms());
    return thread_start(echo_thread, nullptr);
}
