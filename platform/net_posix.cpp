// The socket layer on BSD sockets. Where POSIX behaves differently from
// Windows Sockets in a way the program would notice, this file makes it
// behave as Winsock does; each place says why.
#include "platform/net.h"

#include <arpa/inet.h>
#include <atomic>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
// The kernel's own TCP header: the C library's tcp_info stops short of
// tcpi_bytes_acked.
#include <linux/tcp.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <new>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

// Codes stored for a failed name lookup: Winsock's, so that both builds
// report a lookup failure with the same number.
const int LOOKUP_HOST_NOT_FOUND = 11001;
const int LOOKUP_TRY_AGAIN = 11002;
const int LOOKUP_NO_RECOVERY = 11003;

const char* const NET_WAIT_CALL = "poll";
// Linux cuts it to net.core.somaxconn.
const int NET_MAX_BACKLOG = 2147483647;

static sockaddr_in make_address(IPv4Address address, std::uint16_t port)
{
    sockaddr_in record;
    std::memset(&record, 0, sizeof record);
    record.sin_family = AF_INET;
    record.sin_port = port;
    record.sin_addr.s_addr = address;
    return record;
}

int net_startup()
{
    return 0;
}

void net_cleanup()
{
}

int socket_error_code()
{
    return errno;
}

bool net_code_is_reset(int code)
{
    return code == ECONNRESET;
}

NetSocket net_socket()
{
    return socket(AF_INET, SOCK_STREAM, 0);
}

int net_bind(NetSocket sock, IPv4Address address, std::uint16_t port)
{
    // Without SO_REUSEADDR a POSIX server stopped with Ctrl-C could not be
    // started again on its port while its last connections sit in TIME_WAIT;
    // Winsock allows that bind anyway. A second live listener is still refused.
    int reuse = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in record = make_address(address, port);
    return bind(sock, reinterpret_cast<sockaddr*>(&record), sizeof record);
}

int net_listen(NetSocket sock, int backlog)
{
    return listen(sock, backlog);
}

// Linux reports some network errors of a connection still in the queue from
// accept() itself; Winsock never does, and the connection is simply gone, so
// these mean "try the next one".
static bool accept_should_retry(int error)
{
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// Accepts into record, of the listener's family, retrying as Winsock would.
static NetSocket accept_retrying(NetSocket listener, sockaddr* record, socklen_t size)
{
    for (;;) {
        socklen_t length = size;
        NetSocket connected = accept(listener, record, &length);
        if (connected != NET_INVALID_SOCKET || !accept_should_retry(errno))
            return connected;
    }
}

NetSocket net_accept(NetSocket listener, IPv4Address* peer)
{
    sockaddr_in record;
    NetSocket connected =
        accept_retrying(listener, reinterpret_cast<sockaddr*>(&record), sizeof record);
    if (connected != NET_INVALID_SOCKET)
        *peer = record.sin_addr.s_addr;
    return connected;
}

int net_getpeername(NetSocket sock, IPv4Address* peer)
{
    sockaddr_in record;
    socklen_t length = sizeof record;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&record), &length) != 0)
        return NET_SOCKET_ERROR;
    *peer = record.sin_addr.s_addr;
    return 0;
}

// A connect interrupted by a signal goes on in the background; calling
// connect() again would fail with EALREADY, so wait for it to finish instead.
static int finish_interrupted_connect(NetSocket sock)
{
    pollfd waiting;
    waiting.fd = sock;
    waiting.events = POLLOUT;
    int ready;
    do {
        ready = poll(&waiting, 1, -1);
    } while (ready == -1 && errno == EINTR);
    if (ready == -1)
        return NET_SOCKET_ERROR;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return NET_SOCKET_ERROR;
    if (error != 0) {
        errno = error;
        return NET_SOCKET_ERROR;
    }
    return 0;
}

static int connect_to(NetSocket sock, const sockaddr* record, socklen_t length)
{
    if (connect(sock, record, length) == 0)
        return 0;
    if (errno == EINTR)
        return finish_interrupted_connect(sock);
    return NET_SOCKET_ERROR;
}

int net_connect(NetSocket sock, IPv4Address address, std::uint16_t port)
{
    sockaddr_in record = make_address(address, port);
    return connect_to(sock, reinterpret_cast<sockaddr*>(&record), sizeof record);
}

// What a send or receive that failed returns. A blocking socket's call fails
// with EAGAIN only when its time limit ran out; Winsock says WSAETIMEDOUT,
// and so does this layer. On a non-blocking socket EAGAIN means the call
// would have had to wait, as Winsock's WSAEWOULDBLOCK does.
static int failed_transfer(NetSocket sock)
{
    if (errno != EAGAIN && errno != EWOULDBLOCK)
        return NET_SOCKET_ERROR;
    int flags = fcntl(sock, F_GETFL);
    if (flags != -1 && (flags & O_NONBLOCK) != 0) {
        errno = EAGAIN;
        return NET_WOULD_BLOCK;
    }
    errno = ETIMEDOUT;
    return NET_SOCKET_ERROR;
}

int net_recv(NetSocket sock, char* buffer, int length)
{
    ssize_t received;
    do {
        received = recv(sock, buffer, static_cast<size_t>(length), 0);
    } while (received == -1 && errno == EINTR);
    return received == -1 ? failed_transfer(sock) : static_cast<int>(received);
}

static int recv_copying(NetSocket sock, char* buffer, int length)
{
    return net_recv(sock, buffer, length);
}

static int recv_truncating(NetSocket sock, char* buffer, int length);

// Chosen once: truncating until the kernel refuses it, then copying for good.
static int (*discarding_recv)(NetSocket, char*, int) = recv_truncating;

// TCP on Linux reads MSG_TRUNC as "discard": the bytes are counted, never copied.
static int recv_truncating(NetSocket sock, char* buffer, int length)
{
    ssize_t received;
    do {
        received = recv(sock, buffer, static_cast<size_t>(length), MSG_TRUNC);
    } while (received == -1 && errno == EINTR);
    if (received == -1 && (errno == EINVAL || errno == EOPNOTSUPP)) {
        __atomic_store_n(&discarding_recv, &recv_copying, __ATOMIC_RELAXED);
        return recv_copying(sock, buffer, length);
    }
    return received == -1 ? failed_transfer(sock) : static_cast<int>(received);
}

int net_recv_discard(NetSocket sock, char* buffer, int length)
{
    return __atomic_load_n(&discarding_recv, __ATOMIC_RELAXED)(sock, buffer, length);
}

int net_discard_batch_bytes()
{
    // More than a loopback connection's queue holds; the buffer of that size
    // is never written, so its pages are never in memory.
    const int batch_bytes = 4 * 1024 * 1024;
    return __atomic_load_n(&discarding_recv, __ATOMIC_RELAXED) == recv_truncating ? batch_bytes
                                                                                  : 0;
}

int net_set_receive_low_water(NetSocket sock, int bytes)
{
    // Linux wakes a waiting receiver only once the mark is queued. It keeps
    // the mark within half of a receive buffer that -w fixed, and grows one
    // it did not to hold the mark.
    return setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0 ? 0
                                                                              : NET_SOCKET_ERROR;
}

int net_send(NetSocket sock, const char* buffer, int length)
{
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE, as Winsock gives an
    // error, instead of SIGPIPE silently killing the process.
    ssize_t sent;
    do {
        sent = send(sock, buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
    } while (sent == -1 && errno == EINTR);
    return sent == -1 ? failed_transfer(sock) : static_cast<int>(sent);
}

struct NetSplicer {
    int pipe_read;
    int pipe_write;
    int piece_bytes;
    char* pages;   // what it sends: a piece of zeros of its own, never written again
    std::size_t mapped_bytes;  // of the pages' mapping
    int in_pipe;   // bytes in the pipe not yet in the socket
    int segment;   // the connection's largest segment, read at its first send; 0: not yet
    bool refused;  // the kernel refused to splice: copies from now on
};

// A piece of at least this size is sent from a huge page of its own, where
// the system gives one: vmsplice then takes hold of its pages in one step,
// not one by one, a twentieth of the sending core's time at 128 KiB.
static const int HUGE_PAGE_LEAST_PIECE_BYTES = 64 * 1024;
static const std::size_t HUGE_PAGE_BYTES = 2 * 1024 * 1024;

static std::size_t round_up(std::size_t size, std::size_t unit)
{
    return (size + unit - 1) / unit * unit;
}

// A splicer's piece of zeros, in a mapping of its own, of mapped_bytes: not
// memory the program could use again once it is unmapped, while the socket
// may still send from its pages. nullptr on failure.
static char* splice_pages_map(int piece_bytes, std::size_t* mapped_bytes)
{
    const std::size_t piece = static_cast<std::size_t>(piece_bytes);
    const bool huge = piece_bytes >= HUGE_PAGE_LEAST_PIECE_BYTES;
    const std::size_t size =
        round_up(piece, huge ? HUGE_PAGE_BYTES : static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    // A huge page must start on a boundary of its size: a page more is mapped
    // to find one, and what lies outside is given back.
    const std::size_t span = huge ? size + HUGE_PAGE_BYTES : size;
    void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    char* start = static_cast<char*>(mapped);
    char* pages = start;
    if (huge) {
        pages = reinterpret_cast<char*>(
            round_up(reinterpret_cast<std::uintptr_t>(start), HUGE_PAGE_BYTES));
        if (pages > start)
            munmap(start, static_cast<std::size_t>(pages - start));
        if (pages + size < start + span)
            munmap(pages + size, static_cast<std::size_t>(start + span - (pages + size)));
        madvise(pages, size, MADV_HUGEPAGE);  // a hint: without it, small pages
    }
    // Written, so that the pages are the piece's own, not the system's page of zeros.
    std::memset(pages, 0, piece);
    *mapped_bytes = size;
    return pages;
}

NetSplicer* net_splicer_create(int piece_bytes)
{
    std::size_t mapped_bytes = 0;
    char* pages = splice_pages_map(piece_bytes, &mapped_bytes);
    if (pages == nullptr)
        return nullptr;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        munmap(pages, mapped_bytes);
        return nullptr;
    }
    // A whole piece in the pipe at once where the system allows it, beside
    // the part of a segment that the last piece left there (two pages).
    if (fcntl(ends[1], F_SETPIPE_SZ, piece_bytes + 2 * 4096) == -1)
        fcntl(ends[1], F_SETPIPE_SZ, piece_bytes);
    // splice() into a socket whose peer has gone raises SIGPIPE: it takes no
    // MSG_NOSIGNAL. The error return is what the program looks at.
    signal(SIGPIPE, SIG_IGN);
    NetSplicer* splicer = new (std::nothrow)
        NetSplicer{ends[0], ends[1], piece_bytes, pages, mapped_bytes, 0, 0, false};
    if (splicer == nullptr) {
        close(ends[0]);
        close(ends[1]);
        munmap(pages, mapped_bytes);
    }
    return splicer;
}

void net_splicer_free(NetSplicer* splicer)
{
    // The pipe's close lets go of the pages it held; the socket keeps what it
    // still sends from after the unmapping.
    close(splicer->pipe_read);
    close(splicer->pipe_write);
    munmap(splicer->pages, splicer->mapped_bytes);
    delete splicer;
}

int net_send_copying(NetSplicer*, NetSocket sock, const char* buffer, int length)
{
    return net_send(sock, buffer, length);
}

static bool splice_refused(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Any splicer's, for the one word that says so.
static bool any_refused = false;

bool net_splice_refused()
{
    return __atomic_load_n(&any_refused, __ATOMIC_RELAXED);
}

// The kernel refused: copies from now on.
static int send_refused(NetSplicer* splicer, NetSocket sock, const char* buffer, int length)
{
    splicer->refused = true;
    __atomic_store_n(&any_refused, true, __ATOMIC_RELAXED);
    return net_send(sock, buffer, length);
}

// The largest segment the connection sends; 1 where the system does not say.
static int segment_bytes(NetSocket sock)
{
    int segment = 0;
    socklen_t length = sizeof segment;
    if (getsockopt(sock, IPPROTO_TCP, TCP_MAXSEG, &segment, &length) != 0 || segment <= 0)
        return 1;
    return segment;
}

// How much of the pipe goes to the socket now. A whole piece's last part of
// a segment would go out as a segment of its own (on loopback a piece of
// 128 KiB makes two whole ones and one of 104 bytes, each costing as much
// as a whole one to send and to receive): it waits in the pipe to go with
// the next piece. A shorter piece may be the last; it goes whole.
static int splice_length(NetSplicer* splicer, NetSocket sock, int length)
{
    if (length < splicer->piece_bytes)
        return splicer->in_pipe;
    if (splicer->segment == 0)
        splicer->segment = segment_bytes(sock);
    int whole = splicer->in_pipe - splicer->in_pipe % splicer->segment;
    return whole > 0 ? whole : splicer->in_pipe;
}

int net_send_spliced(NetSplicer* splicer, NetSocket sock, const char* buffer, int length)
{
    if (splicer->refused)
        return net_send(sock, buffer, length);
    // The pipe is filled up to the length, never beyond: what it holds is
    // sent before anything else, so the count never passes the caller's.
    if (splicer->in_pipe < length) {
        iovec piece = {splicer->pages, static_cast<size_t>(length - splicer->in_pipe)};
        ssize_t mapped;
        do {
            mapped = vmsplice(splicer->pipe_write, &piece, 1, SPLICE_F_NONBLOCK);
        } while (mapped == -1 && errno == EINTR);
        if (mapped == -1 && errno != EAGAIN && !splice_refused(errno))
            return NET_SOCKET_ERROR;
        if (mapped > 0)
            splicer->in_pipe += static_cast<int>(mapped);
        else if (splicer->in_pipe == 0)
            return send_refused(splicer, sock, buffer, length);
    }
    ssize_t moved;
    do {
        moved = splice(splicer->pipe_read, nullptr, sock, nullptr,
                       static_cast<size_t>(splice_length(splicer, sock, length)),
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } while (moved == -1 && errno == EINTR);
    if (moved > 0) {
        splicer->in_pipe -= static_cast<int>(moved);
        return static_cast<int>(moved);
    }
    // What the pipe holds was never counted: copies take its place.
    if (moved == -1 && splice_refused(errno))
        return send_refused(splicer, sock, buffer, length);
    return moved == 0 ? 0 : failed_transfer(sock);
}

int net_closesocket(NetSocket sock)
{
    // Not retried on EINTR: on Linux the descriptor is released either way.
    return close(sock);
}

int net_shutdown_send(NetSocket sock)
{
    return shutdown(sock, SHUT_WR);
}

int net_set_nonblocking(NetSocket sock)
{
    int flags = fcntl(sock, F_GETFL);
    if (flags == -1 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) == -1)
        return NET_SOCKET_ERROR;
    return 0;
}

// poll in place of Winsock's select, which cannot take a descriptor of
// FD_SETSIZE or more. A signal restarts the wait for the time still left.
// Returns poll's result, with waiting's revents filled.
static int poll_for(pollfd* waiting, std::uint32_t timeout_ms, nfds_t count = 1)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t deadline_ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + timeout_ms;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::int64_t left_ms = deadline_ms - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
        int ready = poll(waiting, count, left_ms > 0 ? static_cast<int>(left_ms) : 0);
        if (ready >= 0 || errno != EINTR)
            return ready;
    }
}

int net_wait_readable(NetSocket sock, std::uint32_t timeout_ms)
{
    pollfd waiting;
    waiting.fd = sock;
    waiting.events = POLLIN;
    int ready = poll_for(&waiting, timeout_ms);
    if (ready == -1)
        return NET_SOCKET_ERROR;
    if (ready == 0)
        errno = ETIMEDOUT;
    return ready > 0 ? 1 : 0;
}

int net_wait_to_send(NetSocket sock, bool watch_incoming, std::uint32_t timeout_ms)
{
    pollfd waiting;
    waiting.fd = sock;
    waiting.events = static_cast<short>(POLLOUT | (watch_incoming ? POLLIN : 0));
    int ready = poll_for(&waiting, timeout_ms);
    if (ready == -1)
        return NET_SOCKET_ERROR;
    if (ready == 0) {
        errno = ETIMEDOUT;
        return 0;
    }
    // An error or a hang-up makes the next send fail: there is room to try it.
    int seen = 0;
    if ((waiting.revents & (POLLOUT | POLLERR | POLLHUP)) != 0)
        seen |= NET_CAN_SEND;
    if ((waiting.revents & POLLIN) != 0)
        seen |= NET_HAS_INCOMING;
    return seen;
}

int net_peek_bytes(NetSocket sock, char* buffer, int length)
{
    ssize_t seen;
    do {
        seen = recv(sock, buffer, static_cast<size_t>(length), MSG_PEEK);
    } while (seen == -1 && errno == EINTR);
    return seen == -1 ? failed_transfer(sock) : static_cast<int>(seen);
}

int net_peek(NetSocket sock)
{
    char first;
    return net_peek_bytes(sock, &first, 1);
}

int net_set_time_limits(NetSocket sock, std::uint32_t limit_ms)
{
    timeval limit;
    limit.tv_sec = static_cast<time_t>(limit_ms / 1000);
    limit.tv_usec = static_cast<suseconds_t>(limit_ms % 1000 * 1000);
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        return NET_SOCKET_ERROR;
    return 0;
}

int net_set_reset_on_close(NetSocket sock, bool on)
{
    linger setting;
    setting.l_onoff = on ? 1 : 0;
    setting.l_linger = 0;
    return setsockopt(sock, SOL_SOCKET, SO_LINGER, &setting, sizeof setting);
}

int net_unacknowledged_bytes(NetSocket sock)
{
    int waiting = 0;
    return ioctl(sock, SIOCOUTQ, &waiting) == 0 ? waiting : -1;
}

bool net_tcp_record(NetSocket sock, TcpKernelRecord* record)
{
    tcp_info info;
    socklen_t length = sizeof info;
    if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return false;
    record->total_retransmits = info.tcpi_total_retrans;
    record->rtt_us = info.tcpi_rtt;
    record->rtt_var_us = info.tcpi_rttvar;
    record->send_cwnd = info.tcpi_snd_cwnd;
    record->send_mss = info.tcpi_snd_mss;
    record->receive_rtt_us = info.tcpi_rcv_rtt;
    record->ms_since_ack = info.tcpi_last_ack_recv;
    // A kernel older than the count (Linux 4.1) copies a shorter record.
    record->acked_known =
        length >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked;
    record->bytes_acked = record->acked_known ? info.tcpi_bytes_acked : 0;
    return true;
}

// The port of the socket's own name, or of its peer's.
static int port_of(NetSocket sock, bool peer, std::uint16_t* port)
{
    // Room for either family's name.
    sockaddr_storage record;
    socklen_t length = sizeof record;
    sockaddr* name = reinterpret_cast<sockaddr*>(&record);
    if ((peer ? getpeername(sock, name, &length) : getsockname(sock, name, &length)) != 0)
        return NET_SOCKET_ERROR;
    if (record.ss_family == AF_INET6)
        *port = reinterpret_cast<sockaddr_in6*>(&record)->sin6_port;
    else
        *port = reinterpret_cast<sockaddr_in*>(&record)->sin_port;
    return 0;
}

int net_local_port(NetSocket sock, std::uint16_t* port)
{
    return port_of(sock, false, port);
}

int net_peer_port(NetSocket sock, std::uint16_t* port)
{
    return port_of(sock, true, port);
}

std::uint16_t net_htons(std::uint16_t host_order)
{
    return htons(host_order);
}

std::uint16_t net_ntohs(std::uint16_t network_order)
{
    return ntohs(network_order);
}

IPv4Address net_inet_addr(const char* text)
{
    return inet_addr(text);
}

static int lookup_error_code(int gai_error)
{
    switch (gai_error) {
    case EAI_AGAIN:
        return LOOKUP_TRY_AGAIN;
    case EAI_FAIL:
        return LOOKUP_NO_RECOVERY;
    case EAI_SYSTEM:
        return errno;
    default:
        return LOOKUP_HOST_NOT_FOUND;
    }
}

void net_error_text(int code, char text[NET_ERROR_TEXT_SIZE])
{
    const char* words;
    char buffer[NET_ERROR_TEXT_SIZE];
    switch (code) {
    case LOOKUP_HOST_NOT_FOUND:
        words = gai_strerror(EAI_NONAME);
        break;
    case LOOKUP_TRY_AGAIN:
        words = gai_strerror(EAI_AGAIN);
        break;
    case LOOKUP_NO_RECOVERY:
        words = gai_strerror(EAI_FAIL);
        break;
    default:
        words = strerror_r(code, buffer, sizeof buffer);  // the GNU form
        break;
    }
    std::snprintf(text, NET_ERROR_TEXT_SIZE, "%s", words);
}

static IPv6Address from_record(const sockaddr_in6& record)
{
    IPv6Address address;
    std::memcpy(address.bytes, &record.sin6_addr, sizeof address.bytes);
    address.zone = record.sin6_scope_id;
    return address;
}

bool net_ipv6_available()
{
    return true;
}

NetSocket net_socket_ipv6()
{
    return socket(AF_INET6, SOCK_STREAM, 0);
}

static sockaddr_in6 make_ipv6_address(const IPv6Address& address, std::uint16_t port)
{
    sockaddr_in6 record;
    std::memset(&record, 0, sizeof record);
    record.sin6_family = AF_INET6;
    record.sin6_port = port;
    std::memcpy(&record.sin6_addr, address.bytes, sizeof address.bytes);
    record.sin6_scope_id = address.zone;
    return record;
}

int net_bind_ipv6_only(NetSocket sock, const IPv6Address& address, std::uint16_t port)
{
    int on = 1;
    // The same reuse as the IPv4 socket's; and IPv4 clients stay on that one.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        return NET_SOCKET_ERROR;
    sockaddr_in6 record = make_ipv6_address(address, port);
    return bind(sock, reinterpret_cast<sockaddr*>(&record), sizeof record);
}

NetSocket net_accept_ipv6(NetSocket listener, IPv6Address* peer)
{
    sockaddr_in6 record;
    NetSocket connected =
        accept_retrying(listener, reinterpret_cast<sockaddr*>(&record), sizeof record);
    if (connected != NET_INVALID_SOCKET)
        *peer = from_record(record);
    return connected;
}

int net_connect_ipv6(NetSocket sock, const IPv6Address& address, std::uint16_t port)
{
    sockaddr_in6 record = make_ipv6_address(address, port);
    return connect_to(sock, reinterpret_cast<sockaddr*>(&record), sizeof record);
}

// Up to max addresses of family for text, each handed to take with its
// index; returns how many, or 0 with the lookup's code in errno.
template <typename Take>
static int lookup(const char* text, int family, int max, Take take)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int result = getaddrinfo(text, nullptr, &hints, &found);
    if (result != 0) {
        errno = lookup_error_code(result);
        return 0;
    }
    int count = 0;
    for (addrinfo* entry = found; entry != nullptr && count < max; entry = entry->ai_next)
        if (entry->ai_addr != nullptr && entry->ai_family == family)
            take(entry->ai_addr, count++);
    freeaddrinfo(found);
    if (count == 0)
        errno = LOOKUP_HOST_NOT_FOUND;
    return count;
}

int net_lookup_ipv6(const char* text, IPv6Address* addresses, int max)
{
    // getaddrinfo reads an address text, zone included, before it looks a
    // name up.
    return lookup(text, AF_INET6, max, [addresses](const sockaddr* record, int index) {
        addresses[index] = from_record(*reinterpret_cast<const sockaddr_in6*>(record));
    });
}

void net_ipv6_text(const IPv6Address& address, char text[NET_IPV6_TEXT_SIZE])
{
    in6_addr record;
    std::memcpy(&record, address.bytes, sizeof address.bytes);
    if (inet_ntop(AF_INET6, &record, text, NET_IPV6_TEXT_SIZE) == nullptr)
        text[0] = '\0';
    if (address.zone == 0)
        return;
    std::size_t length = std::strlen(text);
    char name[IF_NAMESIZE];
    if (if_indextoname(address.zone, name) != nullptr)
        std::snprintf(text + length, NET_IPV6_TEXT_SIZE - length, "%%%s", name);
    else
        std::snprintf(text + length, NET_IPV6_TEXT_SIZE - length, "%%%u", address.zone);
}

int net_wait_either_readable(NetSocket first, NetSocket second)
{
    pollfd waiting[2];
    waiting[0].fd = first;
    waiting[1].fd = second;
    waiting[0].events = waiting[1].events = POLLIN;
    int ready;
    do {
        ready = poll(waiting, 2, -1);
    } while (ready == -1 && errno == EINTR);
    if (ready == -1)
        return NET_SOCKET_ERROR;
    return (waiting[0].revents != 0 ? 1 : 0) | (waiting[1].revents != 0 ? 2 : 0);
}

int net_lookup_ipv4(const char* name, IPv4Address* addresses, int max)
{
    // getaddrinfo for IPv4 only: gethostbyname is obsolete and not
    // thread-safe; the first address listed is the one gethostbyname gives.
    return lookup(name, AF_INET, max, [addresses](const sockaddr* record, int index) {
        addresses[index] = reinterpret_cast<const sockaddr_in*>(record)->sin_addr.s_addr;
    });
}

int net_set_buffers(NetSocket sock, int bytes)
{
    int sent = setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    int received = setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    return sent == 0 && received == 0 ? 0 : NET_SOCKET_ERROR;
}

static int int_option(NetSocket sock, int level, int name)
{
    int value = 0;
    socklen_t length = sizeof value;
    return getsockopt(sock, level, name, &value, &length) == 0 ? value : -1;
}

void net_buffers(NetSocket sock, int* send_bytes, int* receive_bytes)
{
    *send_bytes = int_option(sock, SOL_SOCKET, SO_SNDBUF);
    *receive_bytes = int_option(sock, SOL_SOCKET, SO_RCVBUF);
}

int net_set_congestion(NetSocket sock, const char* name)
{
    return setsockopt(sock, IPPROTO_TCP, TCP_CONGESTION, name,
                      static_cast<socklen_t>(std::strlen(name)));
}

bool net_congestion(NetSocket sock, char* name, int size)
{
    socklen_t length = static_cast<socklen_t>(size - 1);
    if (getsockopt(sock, IPPROTO_TCP, TCP_CONGESTION, name, &length) != 0)
        return false;
    name[length] = '\0';
    return true;
}

// The DSCP is the traffic class's upper six bits; ECN keeps the lower two.
int net_set_dscp(NetSocket sock, bool ipv6, int dscp)
{
    int traffic_class = dscp << 2;
    return ipv6 ? setsockopt(sock, IPPROTO_IPV6, IPV6_TCLASS, &traffic_class, sizeof traffic_class)
                : setsockopt(sock, IPPROTO_IP, IP_TOS, &traffic_class, sizeof traffic_class);
}

int net_dscp(NetSocket sock, bool ipv6)
{
    int traffic_class = ipv6 ? int_option(sock, IPPROTO_IPV6, IPV6_TCLASS)
                             : int_option(sock, IPPROTO_IP, IP_TOS);
    return traffic_class < 0 ? -1 : traffic_class >> 2;
}

// A paced socket's send waits while more than a hundredth of a second of
// its rate is not yet sent...
static const std::uint64_t UNSENT_PER_SECOND = 100;
// ...but never while less than this is.
static const int UNSENT_LEAST_BYTES = 8 * 1024;

int net_set_pacing(NetSocket sock, std::uint64_t bytes_per_second)
{
    // The kernel takes 32 bits, or since 4.20 64; 2^32 - 1 means no limit.
    int paced;
    if (bytes_per_second < 0xFFFFFFFFu) {
        unsigned rate = static_cast<unsigned>(bytes_per_second);
        paced = setsockopt(sock, SOL_SOCKET, SO_MAX_PACING_RATE, &rate, sizeof rate);
    } else {
        unsigned long long rate = bytes_per_second;
        paced = setsockopt(sock, SOL_SOCKET, SO_MAX_PACING_RATE, &rate, sizeof rate);
    }
    if (paced != 0)
        return NET_SOCKET_ERROR;
    // Else the sends fill the whole send buffer at once, seconds of a low
    // rate, and what they count as sent runs that far ahead of what went:
    // a timed sender would end its time with seconds still to go out.
    std::uint64_t unsent = bytes_per_second / UNSENT_PER_SECOND;
    int limit = unsent < static_cast<std::uint64_t>(UNSENT_LEAST_BYTES) ? UNSENT_LEAST_BYTES
                : unsent > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(unsent);
    setsockopt(sock, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
    return 0;
}

std::uint64_t net_pacing(NetSocket sock)
{
    unsigned long long rate = 0;
    socklen_t length = sizeof rate;
    if (getsockopt(sock, SOL_SOCKET, SO_MAX_PACING_RATE, &rate, &length) != 0)
        return 0;
    return length == sizeof(unsigned) ? static_cast<unsigned>(rate) : rate;
}

NetSocket net_udp_socket(bool ipv6)
{
    NetSocket sock = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (sock == NET_INVALID_SOCKET)
        return sock;
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ipv6)
        setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    return sock;
}

// The record of address:port, and its length.
static socklen_t make_any_address(const NetAddress& address, std::uint16_t port,
                                  sockaddr_storage* record)
{
    std::memset(record, 0, sizeof *record);
    if (address.is_ipv6) {
        sockaddr_in6 ipv6 = make_ipv6_address(address.ipv6, port);
        std::memcpy(record, &ipv6, sizeof ipv6);
        return sizeof ipv6;
    }
    sockaddr_in ipv4 = make_address(address.ipv4, port);
    std::memcpy(record, &ipv4, sizeof ipv4);
    return sizeof ipv4;
}

int net_udp_bind(NetSocket sock, const NetAddress& address, std::uint16_t port)
{
    sockaddr_storage record;
    socklen_t length = make_any_address(address, port, &record);
    return bind(sock, reinterpret_cast<sockaddr*>(&record), length);
}

int net_udp_connect(NetSocket sock, const NetAddress& address, std::uint16_t port)
{
    sockaddr_storage record;
    socklen_t length = make_any_address(address, port, &record);
    return connect(sock, reinterpret_cast<sockaddr*>(&record), length);
}

static void address_of_record(const sockaddr_storage& record, NetAddress* address,
                              std::uint16_t* port)
{
    std::memset(address, 0, sizeof *address);
    address->is_ipv6 = record.ss_family == AF_INET6;
    if (address->is_ipv6) {
        const sockaddr_in6& ipv6 = *reinterpret_cast<const sockaddr_in6*>(&record);
        address->ipv6 = from_record(ipv6);
        *port = ipv6.sin6_port;
    } else {
        const sockaddr_in& ipv4 = *reinterpret_cast<const sockaddr_in*>(&record);
        address->ipv4 = ipv4.sin_addr.s_addr;
        *port = ipv4.sin_port;
    }
}

int net_recv_from(NetSocket sock, char* buffer, int length, NetAddress* from,
                  std::uint16_t* from_port)
{
    sockaddr_storage record;
    socklen_t record_length = sizeof record;
    ssize_t received;
    do {
        record_length = sizeof record;
        received = recvfrom(sock, buffer, static_cast<size_t>(length), 0,
                            reinterpret_cast<sockaddr*>(&record), &record_length);
    } while (received == -1 && errno == EINTR);
    if (received == -1)
        return failed_transfer(sock);
    address_of_record(record, from, from_port);
    return static_cast<int>(received);
}

int net_send_to(NetSocket sock, const char* buffer, int length, const NetAddress& to,
                std::uint16_t port)
{
    sockaddr_storage record;
    socklen_t record_length = make_any_address(to, port, &record);
    ssize_t sent;
    do {
        sent = sendto(sock, buffer, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL,
                      reinterpret_cast<sockaddr*>(&record), record_length);
    } while (sent == -1 && errno == EINTR);
    if (sent == -1)
        return errno == EAGAIN || errno == EWOULDBLOCK ? NET_WOULD_BLOCK : NET_SOCKET_ERROR;
    return static_cast<int>(sent);
}

bool net_stamp_arrivals(NetSocket sock)
{
    int on = 1;
    return setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

std::uint64_t net_stamp_clock_us()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

int net_recv_stamped(NetSocket sock, char* buffer, int length, NetAddress* from,
                     std::uint16_t* from_port, std::uint64_t* arrived_us)
{
    sockaddr_storage record;
    iovec piece = {buffer, static_cast<size_t>(length)};
    // Room for the stamp and then some: a cut-off control message loses only the stamp.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + 64];
    msghdr message;
    ssize_t received;
    do {
        std::memset(&message, 0, sizeof message);
        message.msg_name = &record;
        message.msg_namelen = sizeof record;
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        received = recvmsg(sock, &message, 0);
    } while (received == -1 && errno == EINTR);
    if (received == -1)
        return failed_transfer(sock);
    *arrived_us = 0;
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
         part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(part), sizeof stamp);
            *arrived_us = static_cast<std::uint64_t>(stamp.tv_sec) * 1000000u +
                          static_cast<std::uint64_t>(stamp.tv_nsec) / 1000u;
        }
    }
    if (*arrived_us == 0)
        *arrived_us = net_stamp_clock_us();
    address_of_record(record, from, from_port);
    return static_cast<int>(received);
}

int net_udp_local_port(NetSocket sock, std::uint16_t* port)
{
    return net_local_port(sock, port);
}

int net_wait_readable_among(const NetSocket* socks, int count, std::uint32_t timeout_ms)
{
    pollfd waiting[8];
    if (count > 8)
        count = 8;
    for (int i = 0; i < count; ++i) {
        waiting[i].fd = socks[i];
        waiting[i].events = POLLIN;
        waiting[i].revents = 0;
    }
    int ready = poll_for(waiting, timeout_ms, static_cast<nfds_t>(count));
    if (ready < 0)
        return NET_SOCKET_ERROR;
    int bits = 0;
    for (int i = 0; i < count; ++i)
        if (waiting[i].revents != 0)
            bits |= 1 << i;
    return bits;
}

// The most bytes one segmented send carries: a datagram's largest payload.
static const int LARGEST_SEGMENTED_SEND = 65000;

static int send_each_datagram(NetSocket sock, const char* buffers, int stride, const int* lengths,
                              int count);
static int send_segmented(NetSocket sock, const char* buffers, int stride, const int* lengths,
                          int count);
// Segmenting in the kernel (UDP GSO) until it refuses, then one datagram a
// message of one call: for good where the kernel cannot segment, and for
// datagrams of a size it refused (larger than the path's MTU), which it
// sends fragmented as any other. Any connection's thread may learn either:
// atomics, so that no thread reads a half-made decision.
static std::atomic<bool> segmenting_refused(false);
static std::atomic<int> smallest_refused_stride(INT_MAX);

int net_send_datagrams(NetSocket sock, const char* buffers, int stride, const int* lengths,
                       int count)
{
    if (segmenting_refused.load(std::memory_order_relaxed) ||
        stride >= smallest_refused_stride.load(std::memory_order_relaxed))
        return send_each_datagram(sock, buffers, stride, lengths, count);
    return send_segmented(sock, buffers, stride, lengths, count);
}

// The kernel refused to segment datagrams of stride bytes: neither they nor
// larger ones are segmented again.
static void refuse_stride(int stride)
{
    int smallest = smallest_refused_stride.load(std::memory_order_relaxed);
    while (stride < smallest &&
           !smallest_refused_stride.compare_exchange_weak(smallest, stride,
                                                          std::memory_order_relaxed))
        ;
}

// Datagrams of one size (the last may be shorter), back to back, go as one
// buffer that the kernel cuts into them: the stack is crossed once a batch.
static int send_segmented(NetSocket sock, const char* buffers, int stride, const int* lengths,
                          int count)
{
    int segments = 0;
    int total = 0;
    while (segments < count && lengths[segments] == stride && total + stride <= LARGEST_SEGMENTED_SEND) {
        total += stride;
        ++segments;
    }
    if (segments < count && segments > 0 && segments == count - 1 && lengths[segments] < stride &&
        total + lengths[segments] <= LARGEST_SEGMENTED_SEND) {
        total += lengths[segments];
        ++segments;
    }
    if (segments < 2)
        return send_each_datagram(sock, buffers, stride, lengths, count);
    iovec piece = {const_cast<char*>(buffers), static_cast<size_t>(total)};
    char control[CMSG_SPACE(sizeof(std::uint16_t))];
    std::memset(control, 0, sizeof control);
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* segment = CMSG_FIRSTHDR(&message);
    segment->cmsg_level = SOL_UDP;
    segment->cmsg_type = UDP_SEGMENT;
    segment->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    std::uint16_t size = static_cast<std::uint16_t>(stride);
    std::memcpy(CMSG_DATA(segment), &size, sizeof size);
    ssize_t sent;
    do {
        sent = sendmsg(sock, &message, MSG_NOSIGNAL);
    } while (sent == -1 && errno == EINTR);
    if (sent == -1 && (errno == EINVAL || errno == EIO || errno == ENOPROTOOPT ||
                       errno == EOPNOTSUPP)) {
        segmenting_refused.store(true, std::memory_order_relaxed);
        return send_each_datagram(sock, buffers, stride, lengths, count);
    }
    if (sent == -1 && errno == EMSGSIZE) {
        refuse_stride(stride);
        return send_each_datagram(sock, buffers, stride, lengths, count);
    }
    return sent == -1 ? failed_transfer(sock) : segments;
}

static int send_each_datagram(NetSocket sock, const char* buffers, int stride, const int* lengths,
                              int count)
{
    iovec pieces[NET_DATAGRAM_BATCH];
    mmsghdr messages[NET_DATAGRAM_BATCH];
    std::memset(messages, 0, sizeof messages);
    for (int i = 0; i < count; ++i) {
        pieces[i].iov_base = const_cast<char*>(buffers + static_cast<std::ptrdiff_t>(i) * stride);
        pieces[i].iov_len = static_cast<size_t>(lengths[i]);
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int sent;
    do {
        sent = sendmmsg(sock, messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
    } while (sent == -1 && errno == EINTR);
    return sent == -1 ? failed_transfer(sock) : sent;
}

int net_recv_datagrams(NetSocket sock, char* heads, int head_bytes, NetDatagram* datagrams,
                       int count, char*, int)
{
    iovec pieces[NET_DATAGRAM_BATCH];
    sockaddr_storage sources[NET_DATAGRAM_BATCH];
    mmsghdr messages[NET_DATAGRAM_BATCH];
    std::memset(messages, 0, sizeof messages);
    for (int i = 0; i < count; ++i) {
        pieces[i].iov_base = heads + static_cast<std::ptrdiff_t>(i) * head_bytes;
        pieces[i].iov_len = static_cast<size_t>(head_bytes);
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &sources[i];
        messages[i].msg_hdr.msg_namelen = sizeof sources[i];
    }
    // MSG_TRUNC: each length is the datagram's own, though only its head is copied.
    int received;
    do {
        received = recvmmsg(sock, messages, static_cast<unsigned>(count), MSG_TRUNC, nullptr);
    } while (received == -1 && errno == EINTR);
    if (received == -1)
        return failed_transfer(sock);
    for (int i = 0; i < received; ++i) {
        datagrams[i].length = static_cast<int>(messages[i].msg_len);
        address_of_record(sources[i], &datagrams[i].from, &datagrams[i].from_port);
    }
    return received;
}
