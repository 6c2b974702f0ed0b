// The socket calls Ratewire makes, with the same meaning on every system.
// net_posix.cpp puts them on BSD sockets, net_win32.cpp on Windows Sockets 1.1;
// net_address.cpp holds the little that is the same on both.
// Addresses and ports cross this interface in network byte order.
#pragma once

#include <cstdint>

#ifdef _WIN32
typedef std::uintptr_t NetSocket;  // Winsock's SOCKET
#else
typedef int NetSocket;             // a file descriptor
#endif

// A 32-bit IPv4 address in network byte order.
typedef std::uint32_t IPv4Address;

// A 128-bit IPv6 address in network byte order, with its zone (the scope id
// of a link-local address; 0 for none).
struct IPv6Address {
    unsigned char bytes[16];
    std::uint32_t zone;
};

// An address of either family, as both modes handle it.
struct NetAddress {
    bool is_ipv6;
    IPv4Address ipv4;  // when !is_ipv6
    IPv6Address ipv6;  // when is_ipv6
};

// Room for either family's text: the longest IPv6 text, a '%' and an
// interface name.
const int NET_ADDRESS_TEXT_SIZE = 64;
const int NET_IPV6_TEXT_SIZE = NET_ADDRESS_TEXT_SIZE;

// The call that net_wait_readable and net_wait_either_readable make, as error
// lines name it: "poll" on POSIX, "select" on Winsock.
extern const char* const NET_WAIT_CALL;

const NetSocket NET_INVALID_SOCKET = static_cast<NetSocket>(~static_cast<NetSocket>(0));
const int NET_SOCKET_ERROR = -1;
// Returned by net_send and net_recv, in place of NET_SOCKET_ERROR, on a
// socket made non-blocking, when the call would have had to wait.
const int NET_WOULD_BLOCK = -2;
const IPv4Address NET_INADDR_ANY = 0;
// The largest listen backlog the system takes (it cuts a larger one down).
extern const int NET_MAX_BACKLOG;
const IPv4Address NET_INADDR_NONE = 0xFFFFFFFFu;

// Starts the socket library (Winsock version 1.1). Returns 0, or the error
// code that the start-up call returned.
int net_startup();
void net_cleanup();

// The error code of the socket call that failed last. Read it before any
// other call (printing included) can change it.
int socket_error_code();
// Whether code, a socket_error_code, says the peer reset the connection.
bool net_code_is_reset(int code);

// An IPv4 stream socket, or NET_INVALID_SOCKET.
NetSocket net_socket();
// Binds to address:port. Returns 0 or NET_SOCKET_ERROR.
int net_bind(NetSocket sock, IPv4Address address, std::uint16_t port);
int net_listen(NetSocket sock, int backlog);
// Returns the connected socket and fills *peer, or NET_INVALID_SOCKET.
NetSocket net_accept(NetSocket listener, IPv4Address* peer);
// Fills *peer with the connected peer's address; leaves it as it was on failure.
int net_getpeername(NetSocket sock, IPv4Address* peer);
int net_connect(NetSocket sock, IPv4Address address, std::uint16_t port);
// Bytes received (0 when the peer has closed), or NET_SOCKET_ERROR.
int net_recv(NetSocket sock, char* buffer, int length);
// The same for bytes that are only counted: where the system can, it
// discards them in the kernel without copying them into buffer (Linux TCP's
// MSG_TRUNC); the first time it refuses, every later call copies, silently.
int net_recv_discard(NetSocket sock, char* buffer, int length);
// The most that one such receive should ask for where the system discards
// in the kernel, so that one call takes all that waits (bytes); 0 where it
// copies.
int net_discard_batch_bytes();
// Has a receive, and a wait for one, on sock wait until at least bytes are
// queued (or the peer closed, an error came, or the buffer filled); a
// non-blocking receive still takes what is there. 1: any byte, the
// default. Returns 0, or NET_SOCKET_ERROR where the system has no such mark
// (Winsock).
int net_set_receive_low_water(NetSocket sock, int bytes);
// Bytes the socket took, or NET_SOCKET_ERROR; a peer that has gone is an
// error, never a signal.
int net_send(NetSocket sock, const char* buffer, int length);
int net_closesocket(NetSocket sock);

// Sending without copying: on Linux the pages of a piece of zeros, the
// splicer's own, go by vmsplice into a pipe of its own and by splice from
// there into the socket. The caller's buffer goes only where it sends with
// copies.
struct NetSplicer;
// A splicer for pieces of up to piece_bytes; nullptr where the system has
// none (every system but Linux), or when it has no pipe or memory to spare.
NetSplicer* net_splicer_create(int piece_bytes);
void net_splicer_free(NetSplicer* splicer);
// As net_send, on a non-blocking socket, without copying: the count is what
// the socket took, what the pipe still holds goes first next time. Where the
// kernel refuses it, it sends with copies for good, silently.
int net_send_spliced(NetSplicer* splicer, NetSocket sock, const char* buffer, int length);
// True once any splicer's kernel refused, and it sent with copies since.
bool net_splice_refused();
// net_send, in the same form, for a sender chosen once.
int net_send_copying(NetSplicer* splicer, NetSocket sock, const char* buffer, int length);
// Half-closes: ends the sending side, so that the peer's next receive returns
// 0 once it has read everything. Returns 0 or NET_SOCKET_ERROR.
int net_shutdown_send(NetSocket sock);
// Makes every later send and receive on sock return NET_WOULD_BLOCK instead
// of waiting. Returns 0 or NET_SOCKET_ERROR.
int net_set_nonblocking(NetSocket sock);
// The bits of what net_wait_to_send saw.
const int NET_CAN_SEND = 1;
const int NET_HAS_INCOMING = 2;  // data, the peer's close, or an error
// Waits, for at most timeout_ms, until a send on sock would take a byte, or,
// with watch_incoming, until something arrives. Returns a mask of the bits
// above; 0 when the time ran out (socket_error_code() is then the system's
// timed-out code, as for a send past its time limit); NET_SOCKET_ERROR when
// the wait itself failed.
int net_wait_to_send(NetSocket sock, bool watch_incoming, std::uint32_t timeout_ms);
// Looks at what waits to be received on sock without taking it: 1 when the
// peer sent data, 0 when it has closed, NET_SOCKET_ERROR or NET_WOULD_BLOCK
// otherwise.
int net_peek(NetSocket sock);
// The same, copying up to length of the waiting bytes into buffer: how many.
int net_peek_bytes(NetSocket sock, char* buffer, int length);
// Waits until a receive on sock would not block (data, the peer's close or an
// error), for at most timeout_ms. Returns 1 when it would not, 0 when the time
// ran out (socket_error_code() is then the timed-out code, as for a receive
// past its time limit), NET_SOCKET_ERROR when the wait itself failed.
int net_wait_readable(NetSocket sock, std::uint32_t timeout_ms);
// Limits every later receive on sock to limit_ms without a byte arriving, and
// every send to limit_ms without a byte handed over; past it the call fails
// and socket_error_code() is the system's timed-out code (ETIMEDOUT,
// WSAETIMEDOUT). Set once per connection: no call pays for it. Returns 0 or
// NET_SOCKET_ERROR.
int net_set_time_limits(NetSocket sock, std::uint32_t limit_ms);
// With on, a later close resets the connection (SO_LINGER on, 0 s) instead of
// ending it with a FIN, so that a peer can tell a process that died from one
// that finished; without, close behaves as the system's default again. A
// half-close is not affected. Returns 0 or NET_SOCKET_ERROR.
int net_set_reset_on_close(NetSocket sock, bool on);
// What the kernel knows of a TCP connection at one moment.
struct TcpKernelRecord {
    std::uint32_t total_retransmits;  // segments retransmitted in the connection's life
    std::uint32_t rtt_us;             // smoothed round-trip time, as the sender measures it (µs)
    std::uint32_t rtt_var_us;         // its mean deviation (µs)
    std::uint32_t send_cwnd;          // congestion window (segments)
    std::uint32_t send_mss;           // the sender's maximum segment size (bytes)
    std::uint32_t receive_rtt_us;     // round-trip time as a receiver estimates it (µs); 0: none yet
    bool acked_known;                 // the system counts what the peer acknowledged...
    std::uint64_t bytes_acked;        // ...these bytes, in the connection's life
    std::uint32_t ms_since_ack;       // since the last acknowledgement came (ms)
};
// Bytes sent on sock that the peer has not yet acknowledged; -1 where the
// system does not tell.
int net_unacknowledged_bytes(NetSocket sock);
// Fills *record from the kernel (TCP_INFO). Returns false where the system
// has no such call, or the call failed.
bool net_tcp_record(NetSocket sock, TcpKernelRecord* record);
// The port the socket is bound to, in network byte order. Returns 0 or
// NET_SOCKET_ERROR.
int net_local_port(NetSocket sock, std::uint16_t* port);
// The port of the socket's peer, in network byte order. Returns 0 or
// NET_SOCKET_ERROR.
int net_peer_port(NetSocket sock, std::uint16_t* port);

// IPv6. Winsock 1.1 has none: there net_ipv6_available() is false and the
// calls below fail.
bool net_ipv6_available();
// An IPv6 stream socket, or NET_INVALID_SOCKET.
NetSocket net_socket_ipv6();
// Binds to address (all zeros: every local IPv6 address) and port, IPv6
// only (no IPv4-mapped clients: those belong to the IPv4 socket). Returns 0
// or NET_SOCKET_ERROR.
int net_bind_ipv6_only(NetSocket sock, const IPv6Address& address, std::uint16_t port);
// As net_accept, for an IPv6 listener.
NetSocket net_accept_ipv6(NetSocket listener, IPv6Address* peer);
int net_connect_ipv6(NetSocket sock, const IPv6Address& address, std::uint16_t port);
// An IPv6 address text (with a %zone suffix too), or else up to max of the
// IPv6 addresses the system's lookup lists for a name, in its order. Returns
// how many; 0 when there is none, and socket_error_code() then tells why, as
// for net_lookup_ipv4.
int net_lookup_ipv6(const char* text, IPv6Address* addresses, int max);
// The address in its RFC 5952 form, with "%" and the zone's interface name
// (or number) for a zone.
void net_ipv6_text(const IPv6Address& address, char text[NET_IPV6_TEXT_SIZE]);
// An IPv4 address as four decimal octets (a.b.c.d), an IPv6 one as
// net_ipv6_text writes it.
void net_address_text(const NetAddress& address, char text[NET_ADDRESS_TEXT_SIZE]);
// Waits until a connection waits on either listener. Returns a bit mask, 1
// for first and 2 for second, or NET_SOCKET_ERROR.
int net_wait_either_readable(NetSocket first, NetSocket second);

// Room for what net_error_text writes.
const int NET_ERROR_TEXT_SIZE = 256;
// What code, a socket_error_code (or a lookup's, as the lookups store it),
// means in the system's own words, on one line.
void net_error_text(int code, char text[NET_ERROR_TEXT_SIZE]);

std::uint16_t net_htons(std::uint16_t host_order);
std::uint16_t net_ntohs(std::uint16_t network_order);
// Parses a dotted address as the system's inet_addr does (127.1 included);
// NET_INADDR_NONE when the text is not one.
IPv4Address net_inet_addr(const char* text);
// Looks a host name up and lists up to max of its IPv4 addresses, in the
// order the lookup gives (gethostbyname's first is the first). Returns how
// many; 0 when the lookup fails or lists none, and socket_error_code() then
// tells why.
int net_lookup_ipv4(const char* name, IPv4Address* addresses, int max);

// Options of a TCP socket, set before listen or connect; each returns 0 or
// NET_SOCKET_ERROR, where the system refuses it or has no such option.
// The send and receive buffers, each of bytes.
int net_set_buffers(NetSocket sock, int bytes);
// The buffers as the system reads them back; -1 where it cannot tell.
void net_buffers(NetSocket sock, int* send_bytes, int* receive_bytes);
// The congestion control of that name.
int net_set_congestion(NetSocket sock, const char* name);
// Its name read back into name (size bytes); false where the system has none.
bool net_congestion(NetSocket sock, char* name, int size);
// The DSCP (0..63) of every packet the socket of that family sends.
int net_set_dscp(NetSocket sock, bool ipv6, int dscp);
// The DSCP read back, or -1.
int net_dscp(NetSocket sock, bool ipv6);
// The highest rate the system sends the socket's data at; a send waits
// while more than 10 ms of it (8 KiB at the least) is not yet sent.
int net_set_pacing(NetSocket sock, std::uint64_t bytes_per_second);
// That rate read back; 0 where the system cannot tell.
std::uint64_t net_pacing(NetSocket sock);

// Datagram sockets, for -u. A socket of either family, bound with the
// address reused, so that a session's socket can share the port with the
// listening one: the system hands a connected socket what its peer sends.
NetSocket net_udp_socket(bool ipv6);
// Binds to address (of the socket's family; all zeros or 0: any) and port.
int net_udp_bind(NetSocket sock, const NetAddress& address, std::uint16_t port);
// From now on the socket sends to address:port alone and hears it alone.
int net_udp_connect(NetSocket sock, const NetAddress& address, std::uint16_t port);
// Receives one datagram, with where it came from. Bytes, NET_WOULD_BLOCK on
// a non-blocking socket with none waiting, or NET_SOCKET_ERROR.
int net_recv_from(NetSocket sock, char* buffer, int length, NetAddress* from,
                  std::uint16_t* from_port);
// The socket's local port.
int net_udp_local_port(NetSocket sock, std::uint16_t* port);
// Waits until one of count sockets is readable, for at most timeout_ms.
// Returns a bit a socket (1 << i) of those that are, 0 at the timeout, or
// NET_SOCKET_ERROR.
int net_wait_readable_among(const NetSocket* socks, int count, std::uint32_t timeout_ms);

// Sends length bytes as one datagram to address:port from an unbound or
// bound datagram socket, without waiting. Bytes, NET_WOULD_BLOCK, or
// NET_SOCKET_ERROR.
int net_send_to(NetSocket sock, const char* buffer, int length, const NetAddress& to,
                std::uint16_t port);
// Asks the kernel to stamp each datagram that arrives on sock with its
// arrival time (Linux SO_TIMESTAMPNS). False where the system has no such
// stamps: net_recv_stamped then reads the clock itself.
bool net_stamp_arrivals(NetSocket sock);
// The clock that arrival stamps are on, in microseconds: the system's real
// time where the kernel stamps (the kernel's stamps are of it), else its
// finest monotonic clock.
std::uint64_t net_stamp_clock_us();
// As net_recv_from, and *arrived_us: the kernel's stamp of the datagram's
// arrival where sock has them, else net_stamp_clock_us() right after it came.
int net_recv_stamped(NetSocket sock, char* buffer, int length, NetAddress* from,
                     std::uint16_t* from_port, std::uint64_t* arrived_us);

// The most datagrams one call of the two below moves.
const int NET_DATAGRAM_BATCH = 64;

// Sends count datagrams (1 to NET_DATAGRAM_BATCH) on a connected datagram
// socket, the i-th of lengths[i] bytes at buffers + i * stride, in one call
// where the system has one (sendmmsg). Returns how many went (at least 1),
// NET_WOULD_BLOCK, or NET_SOCKET_ERROR.
int net_send_datagrams(NetSocket sock, const char* buffers, int stride, const int* lengths,
                       int count);

// A datagram received: its whole length, and where it came from.
struct NetDatagram {
    int length;
    NetAddress from;
    std::uint16_t from_port;
};

// Receives up to count datagrams (1 to NET_DATAGRAM_BATCH) in one call where
// the system has one (recvmmsg): the first head_bytes of the i-th go to
// heads + i * head_bytes, its whole length and source to datagrams[i]. Where
// the system tells a datagram's length only by reading it whole (Winsock),
// each is read into whole (whole_bytes, room for the largest) first.
// Returns how many came, NET_WOULD_BLOCK, or NET_SOCKET_ERROR.
int net_recv_datagrams(NetSocket sock, char* heads, int head_bytes, NetDatagram* datagrams,
                       int count, char* whole, int whole_bytes);
