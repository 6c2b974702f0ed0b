// The socket layer on Windows Sockets, the same on version 1.1 (WSOCK32.dll,
// the 32-bit program) and 2.2 (WS2_32.dll, the 64-bit one): the calls the
// program makes are Winsock's own, so this file is little more than the
// names. What differs, the start-up, the address families and the lookup,
// is in net_winsock1.cpp and net_winsock2.cpp.
#include "platform/net.h"
#include "platform/net_win32_records.h"
#include "platform/tick.h"

#include <cstdio>
#include <cstring>
#include <winsock.h>

// Thin wrappers turn the program's socket calls into Winsock ones and Winsock's answers into the
// program's own codes. The reason for a failed Winsock call stays in the thread's last error,
// which socket_error_code reads and a later call may overwrite. Ports and IPv4 addresses pass
// through in network byte order. IPv4 stream calls build their address record here, while datagram
// calls go through the win32_ record functions, so the same code serves a library with IPv6 and
// one without. Abilities that Winsock lacks get a fixed answer. Winsock has to be started before
// the socket calls, and net_cleanup comes after the last of them.
const char* const NET_WAIT_CALL = "select";
const int NET_MAX_BACKLOG = SOMAXCONN;

static sockaddr_in make_address(IPv4Address address, std::uint16_t port)
{
    sockaddr_in record;
    std::memset(&record, 0, sizeof record);
    record.sin_family = AF_INET;
    // Port and address are stored as they come, so the caller must already have them in network
    // order, as net_htons and net_inet_addr give them.
    record.sin_port = port;
    record.sin_addr.s_addr = address;
    return record;
}

void net_cleanup()
{
    // Winsock counts its start-ups: each successful WSAStartup needs one WSACleanup, and the last
    // one ends the sockets still open.
    WSACleanup();
}

int socket_error_code()
{
    // The code belongs to the calling thread, so it has to be read on the thread whose call
    // failed, before another Winsock call there.
    return WSAGetLastError();
}

bool net_code_is_reset(int code)
{
    return code == WSAECONNRESET;
}

NetSocket net_socket()
{
    return socket(AF_INET, SOCK_STREAM, 0);
}

int net_bind(NetSocket sock, IPv4Address address, std::uint16_t port)
{
    // No option: Winsock binds over TIME_WAIT connections by itself, and
    // SO_REUSEADDR here would let a second live server share the port.
    sockaddr_in record = make_address(address, port);
    return bind(sock, reinterpret_cast<sockaddr*>(&record), sizeof record);
}

int net_listen(NetSocket sock, int backlog)
{
    return listen(sock, backlog);
}

NetSocket win32_accept(NetSocket listener, char* record, int size)
{
    for (;;) {
        // accept overwrites length with the size of the record it wrote, so each try starts again
        // from the full size.
        int length = size;
        NetSocket connected = accept(listener, reinterpret_cast<sockaddr*>(record), &length);
        if (connected != NET_INVALID_SOCKET)
            return connected;
        int code = WSAGetLastError();
        // Only failures that concern one waiting connection, or an interrupted call, go round
        // again. Anything else returns at once, WSAEWOULDBLOCK among it, so a non-blocking
        // listener with nobody waiting does not spin here.
        if (code != WSAECONNRESET && code != WSAECONNABORTED && code != WSAENETDOWN &&
            code != WSAEHOSTUNREACH && code != WSAENETUNREACH && code != WSAEINTR)
            return connected;
    }
}

NetSocket net_accept(NetSocket listener, IPv4Address* peer)
{
    sockaddr_in record;
    NetSocket connected = win32_accept(listener, reinterpret_cast<char*>(&record), sizeof record);
    // On failure *peer keeps its old value, as the record was never filled.
    if (connected != NET_INVALID_SOCKET)
        *peer = record.sin_addr.s_addr;
    return connected;
}

int net_getpeername(NetSocket sock, IPv4Address* peer)
{
    sockaddr_in record;
    int length = sizeof record;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&record), &length) != 0)
        return NET_SOCKET_ERROR;
    *peer = record.sin_addr.s_addr;
    return 0;
}

int net_connect(NetSocket sock, IPv4Address address, std::uint16_t port)
{
    sockaddr_in record = make_address(address, port);
    // On a non-blocking socket this normally fails with WSAEWOULDBLOCK while the connection is
    // still being made. That is not turned into NET_WOULD_BLOCK here, so the caller has to look at
    // socket_error_code.
    return connect(sock, reinterpret_cast<sockaddr*>(&record), sizeof record);
}

// A call on a non-blocking socket that would have had to wait.
static int failed_transfer()
{
    // Has to run straight after the failed call, while the last error is still that call's.
    return WSAGetLastError() == WSAEWOULDBLOCK ? NET_WOULD_BLOCK : NET_SOCKET_ERROR;
}

int net_recv(NetSocket sock, char* buffer, int length)
{
    // On a stream, 0 means that the peer has finished sending; a socket with nothing to read yet
    // gives NET_WOULD_BLOCK instead.
    int received = recv(sock, buffer, length, 0);
    return received == SOCKET_ERROR ? failed_transfer() : received;
}

// Winsock copies: there is no receive that only counts.
int net_recv_discard(NetSocket sock, char* buffer, int length)
{
    // The bytes really land in buffer, so it must have room for length of them even though nobody
    // will read them.
    return net_recv(sock, buffer, length);
}

int net_discard_batch_bytes()
{
    return 0;
}

int net_set_receive_low_water(NetSocket, int)
{
    // Winsock refuses SO_RCVLOWAT.
    return NET_SOCKET_ERROR;
}

int net_send(NetSocket sock, const char* buffer, int length)
{
    // A non-blocking stream may take only part of the buffer; the caller has to send the rest from
    // the count returned.
    int sent = send(sock, buffer, length, 0);
    return sent == SOCKET_ERROR ? failed_transfer() : sent;
}

int net_set_nonblocking(NetSocket sock)
{
    u_long on = 1;
    return ioctlsocket(sock, FIONBIO, &on) == 0 ? 0 : NET_SOCKET_ERROR;
}

int net_wait_to_send(NetSocket sock, bool watch_incoming, std::uint32_t timeout_ms)
{
    fd_set writable;
    fd_set readable;
    FD_ZERO(&writable);
    FD_ZERO(&readable);
    FD_SET(sock, &writable);
    if (watch_incoming)
        FD_SET(sock, &readable);
    timeval limit;
    // select wants seconds and microseconds: 2500 ms becomes 2 s and 500 * 1000 = 500000 us.
    limit.tv_sec = static_cast<long>(timeout_ms / 1000);
    limit.tv_usec = static_cast<long>(timeout_ms % 1000 * 1000);
    // Winsock ignores the first argument, which elsewhere is the highest descriptor plus one. On
    // return the sets hold just the sockets that are ready.
    int ready = select(0, &readable, &writable, nullptr, &limit);
    if (ready == SOCKET_ERROR)
        return NET_SOCKET_ERROR;
    if (ready == 0) {
        // A select that runs out of time is no error to Winsock, so the code is set by hand for a
        // caller that reads socket_error_code after the 0.
        WSASetLastError(WSAETIMEDOUT);
        return 0;
    }
    return (FD_ISSET(sock, &writable) ? NET_CAN_SEND : 0) |
           (FD_ISSET(sock, &readable) ? NET_HAS_INCOMING : 0);
}

int net_peek_bytes(NetSocket sock, char* buffer, int length)
{
    // MSG_PEEK leaves the bytes queued, so the next net_recv gets the same ones again.
    int seen = recv(sock, buffer, length, MSG_PEEK);
    return seen == SOCKET_ERROR ? failed_transfer() : seen;
}

int net_peek(NetSocket sock)
{
    char first;
    // 1 means data is waiting, 0 that the peer has closed its sending side, NET_WOULD_BLOCK that
    // nothing has come yet. A blocking socket would wait here.
    return net_peek_bytes(sock, &first, 1);
}

// Winsock has no way to send a buffer's pages as they are.
struct NetSplicer {
    int unused;
};

NetSplicer* net_splicer_create(int)
{
    // Null is the only splicer there is here; net_splicer_free may delete it, and both send calls
    // ignore it.
    return nullptr;
}

void net_splicer_free(NetSplicer* splicer)
{
    delete splicer;
}

int net_send_spliced(NetSplicer*, NetSocket sock, const char* buffer, int length)
{
    return net_send(sock, buffer, length);
}

int net_send_copying(NetSplicer*, NetSocket sock, const char* buffer, int length)
{
    return net_send(sock, buffer, length);
}

bool net_splice_refused()
{
    return false;
}

int net_closesocket(NetSocket sock)
{
    return closesocket(sock);
}

int net_shutdown_send(NetSocket sock)
{
    // Only the sending side ends: the peer reads to the end of the data, and its answer can still
    // be received.
    return shutdown(sock, 1);  // SD_SEND, which winsock.h does not name
}

int net_wait_readable(NetSocket sock, std::uint32_t timeout_ms)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock, &readable);
    timeval limit;
    limit.tv_sec = static_cast<long>(timeout_ms / 1000);
    limit.tv_usec = static_cast<long>(timeout_ms % 1000 * 1000);
    // Readable also covers a peer that has closed and, on a listener, a connection waiting to be
    // accepted, so 1 does not promise any bytes.
    int ready = select(0, &readable, nullptr, nullptr, &limit);
    if (ready == SOCKET_ERROR)
        return NET_SOCKET_ERROR;
    if (ready == 0)
        WSASetLastError(WSAETIMEDOUT);
    return ready > 0 ? 1 : 0;
}

int net_set_time_limits(NetSocket sock, std::uint32_t limit_ms)
{
    // Winsock takes the limits as a DWORD of milliseconds.
    DWORD limit = limit_ms;
    // A limit of 0 means waiting without end. A transfer that runs out of time fails with
    // WSAETIMEDOUT, which failed_transfer reports as NET_SOCKET_ERROR, not as NET_WOULD_BLOCK.
    const char* value = reinterpret_cast<const char*>(&limit);
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, value, sizeof limit) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, value, sizeof limit) != 0)
        return NET_SOCKET_ERROR;
    return 0;
}

int net_set_reset_on_close(NetSocket sock, bool on)
{
    linger setting;
    setting.l_onoff = on ? 1 : 0;
    // Lingering for zero seconds makes closesocket drop unsent data and reset the connection. With
    // l_onoff at 0 the time is ignored and the close is the usual orderly one.
    setting.l_linger = 0;
    return setsockopt(sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&setting),
                      sizeof setting);
}

// Neither Winsock version the programs use tells anything of a connection's
// inside.
int net_unacknowledged_bytes(NetSocket)
{
    // A negative answer cannot be mistaken for 0, which would say that everything sent has been
    // acknowledged.
    return -1;
}

bool net_tcp_record(NetSocket, TcpKernelRecord*)
{
    return false;
}

std::uint16_t net_htons(std::uint16_t host_order)
{
    // On a little-endian machine the two bytes change places: 80 (0x0050) becomes 0x5000.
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

void net_error_text(int code, char text[NET_ERROR_TEXT_SIZE])
{
    // No arguments are passed, so inserts such as %1 in the system's text must be left as they
    // stand. The length returned does not count the closing zero.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(code), 0, text,
                                  NET_ERROR_TEXT_SIZE, nullptr);
    // The system's text ends in a line break, which the line adds itself.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == ' ' || text[length - 1] == '.'))
        --length;
    // Zero means that the system has no text for the code, or none that fits, or that trimming
    // left nothing. Otherwise "Timed out.\r\n", 12 characters, is cut to 9 and ended there.
    if (length == 0)
        std::snprintf(text, NET_ERROR_TEXT_SIZE, "Error %d", code);
    else
        text[length] = '\0';
}

int net_wait_either_readable(NetSocket first, NetSocket second)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(first, &readable);
    FD_SET(second, &readable);
    // The null time limit makes this wait until one of the two is readable, however long that
    // takes.
    if (select(0, &readable, nullptr, nullptr, nullptr) == SOCKET_ERROR)
        return NET_SOCKET_ERROR;
    // The answer is 1 for first, 2 for second and 3 for both.
    return (FD_ISSET(first, &readable) ? 1 : 0) | (FD_ISSET(second, &readable) ? 2 : 0);
}

int net_set_buffers(NetSocket sock, int bytes)
{
    const char* value = reinterpret_cast<const char*>(&bytes);
    // Both sizes are tried even if the first is refused, so after an error one of them may still
    // have changed.
    int sent = setsockopt(sock, SOL_SOCKET, SO_SNDBUF, value, sizeof bytes);
    int received = setsockopt(sock, SOL_SOCKET, SO_RCVBUF, value, sizeof bytes);
    return sent == 0 && received == 0 ? 0 : NET_SOCKET_ERROR;
}

static int int_option(NetSocket sock, int name)
{
    int value = 0;
    int length = sizeof value;
    return getsockopt(sock, SOL_SOCKET, name, reinterpret_cast<char*>(&value), &length) == 0
               ? value : -1;
}

// Each size is asked for separately, so one may be -1 for a failed query while the other is good.
void net_buffers(NetSocket sock, int* send_bytes, int* receive_bytes)
{
    *send_bytes = int_option(sock, SO_SNDBUF);
    *receive_bytes = int_option(sock, SO_RCVBUF);
}

// Windows lets no program choose these per socket.
int net_set_congestion(NetSocket, const char*)
{
    // The last error is not touched, so socket_error_code tells nothing about this refusal.
    return NET_SOCKET_ERROR;
}

bool net_congestion(NetSocket, char*, int)
{
    return false;
}

int net_set_dscp(NetSocket, bool, int)
{
    return NET_SOCKET_ERROR;
}

int net_dscp(NetSocket, bool)
{
    // 0 is a valid DSCP value, so "not known" has to be -1.
    return -1;
}

int net_set_pacing(NetSocket, std::uint64_t)
{
    return NET_SOCKET_ERROR;
}

std::uint64_t net_pacing(NetSocket)
{
    return 0;
}

NetSocket net_udp_socket(bool ipv6)
{
    int family = win32_family(ipv6);
    // A library without the family never gets the call; the code is set to what a socket call
    // would have left.
    if (family < 0) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return NET_INVALID_SOCKET;
    }
    NetSocket sock = socket(family, SOCK_DGRAM, 0);
    if (sock == NET_INVALID_SOCKET)
        return sock;
    // A session's socket shares the port with the listening one.
    BOOL on = TRUE;
    // Has to come before the bind, since the option is looked at when the port is taken.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    return sock;
}

// bind or connect with address:port's record, of a family the library may lack.
static int with_record(int(WINAPI* call)(SOCKET, const sockaddr*, int), NetSocket sock,
                       const NetAddress& address, std::uint16_t port)
{
    char record[NET_RECORD_BYTES];
    // Both callers hand over a function of the same signature, so the record and the check for a
    // missing family are written once.
    int length = win32_address_record(address, port, record);
    if (length == 0) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return NET_SOCKET_ERROR;
    }
    return call(sock, reinterpret_cast<sockaddr*>(record), length);
}

int net_udp_bind(NetSocket sock, const NetAddress& address, std::uint16_t port)
{
    return with_record(bind, sock, address, port);
}

int net_udp_connect(NetSocket sock, const NetAddress& address, std::uint16_t port)
{
    // Connecting a datagram socket sends nothing: it fixes the peer, which net_send needs, and
    // lets in only that peer's datagrams.
    return with_record(connect, sock, address, port);
}

int net_recv_from(NetSocket sock, char* buffer, int length, NetAddress* from,
                  std::uint16_t* from_port)
{
    char record[NET_RECORD_BYTES];
    // win32_address_from_record may copy more of the record than the library wrote, so the
    // remainder must be zero and not stack leftovers.
    std::memset(record, 0, sizeof record);
    int record_length = NET_RECORD_BYTES;
    int received = recvfrom(sock, buffer, length, 0, reinterpret_cast<sockaddr*>(record),
                            &record_length);
    // A 1500-byte datagram read into 100 bytes fails with WSAEMSGSIZE and is returned as 100, so a
    // result equal to length may stand for a longer datagram.
    if (received == SOCKET_ERROR) {
        // A datagram larger than the buffer is cut: its head is all we read.
        if (WSAGetLastError() == WSAEMSGSIZE)
            received = length;
        else
            return WSAGetLastError() == WSAEWOULDBLOCK ? NET_WOULD_BLOCK : NET_SOCKET_ERROR;
    }
    // Reached for whole and cut datagrams alike; after an error from and from_port stay as they
    // were.
    win32_address_from_record(record, from, from_port);
    return received;
}

int net_send_to(NetSocket sock, const char* buffer, int length, const NetAddress& to,
                std::uint16_t port)
{
    char record[NET_RECORD_BYTES];
    int record_length = win32_address_record(to, port, record);
    if (record_length == 0) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return NET_SOCKET_ERROR;
    }
    int sent = sendto(sock, buffer, length, 0, reinterpret_cast<sockaddr*>(record), record_length);
    if (sent == SOCKET_ERROR)
        return WSAGetLastError() == WSAEWOULDBLOCK ? NET_WOULD_BLOCK : NET_SOCKET_ERROR;
    return sent;
}

// Winsock stamps no datagram: the clock is read as each is taken.
bool net_stamp_arrivals(NetSocket)
{
    return false;
}

std::uint64_t net_stamp_clock_us()
{
    // The same clock as net_recv_stamped uses, so the difference of the two is a real span of
    // time.
    return fine_clock_us();
}

int net_recv_stamped(NetSocket sock, char* buffer, int length, NetAddress* from,
                     std::uint16_t* from_port, std::uint64_t* arrived_us)
{
    // The clock is read after the call returns, so time spent in the socket's queue counts as not
    // yet arrived. It is written even when the receive failed.
    int received = net_recv_from(sock, buffer, length, from, from_port);
    *arrived_us = fine_clock_us();
    return received;
}

int net_udp_local_port(NetSocket sock, std::uint16_t* port)
{
    return net_local_port(sock, port);
}

int net_wait_readable_among(const NetSocket* socks, int count, std::uint32_t timeout_ms)
{
    fd_set readable;
    FD_ZERO(&readable);
    for (int i = 0; i < count; ++i)
        FD_SET(socks[i], &readable);
    timeval limit;
    limit.tv_sec = static_cast<long>(timeout_ms / 1000);
    limit.tv_usec = static_cast<long>(timeout_ms % 1000 * 1000);
    // Windows refuses a select with no sockets at all, so count must be at least 1. Running out of
    // time gives 0 without setting WSAETIMEDOUT, unlike net_wait_readable.
    if (select(0, &readable, nullptr, nullptr, &limit) == SOCKET_ERROR)
        return NET_SOCKET_ERROR;
    // Bit i stands for socks[i]: with the first and third readable the result is 1 | 4 = 5. An
    // int's bits bound count, and bit 31 would make the result negative like an error.
    int bits = 0;
    for (int i = 0; i < count; ++i)
        if (FD_ISSET(socks[i], &readable))
            bits |= 1 << i;
    return bits;
}

// Winsock has no call for many: one call a datagram.
int net_send_datagrams(NetSocket sock, const char* buffers, int stride, const int* lengths,
                       int count)
{
    int sent = 0;
    while (sent < count) {
        // Datagram i starts at i * stride, whatever its length: with a stride of 1500 the third is
        // at 3000. There is no address, so the socket must be connected.
        int taken = net_send(sock, buffers + sent * stride, lengths[sent]);
        if (taken < 0)
            return sent > 0 ? sent : taken;
        // A failure after some have gone returns their number, and the caller meets the error when
        // it goes on from there.
        ++sent;
    }
    return sent;
}

int net_recv_datagrams(NetSocket sock, char* heads, int head_bytes, NetDatagram* datagrams,
                       int count, char* whole, int whole_bytes)
{
    int received = 0;
    while (received < count) {
        NetDatagram& datagram = datagrams[received];
        // Each datagram lands in whole, over the one before, so only its head outlives the next
        // turn. On a blocking socket the loop would wait until count have come; a non-blocking one
        // ends it by NET_WOULD_BLOCK.
        int got = net_recv_from(sock, whole, whole_bytes, &datagram.from, &datagram.from_port);
        if (got < 0)
            return received > 0 ? received : got;
        // The length is that of the datagram as read, not of the head kept: with 1200 bytes and
        // head_bytes of 64, length is 1200 and 64 are copied. An empty datagram counts too, with
        // length 0.
        datagram.length = got;
        std::memcpy(heads + received * head_bytes, whole,
                    static_cast<std::size_t>(got < head_bytes ? got : head_bytes));
        ++received;
    }
    return received;
}
