// A -u session's traffic, as both ends move it: its datagrams sent at a
// pace, and received and counted, beside its control connection, whose
// lines are sent and read here.
#pragma once

#include "meter/report.h"
#include "platform/net.h"
#include "move/counting.h"
#include "move/datagram_count.h"
#include "move/pacer.h"
#include "wire/control_line.h"
#include "run/failure.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// How long a server waits for a client's opening datagram, and a client for
// the server's ready line (ms).
const std::uint32_t UDP_OPENING_WAIT_MS = 5000;
// How long a receiving end goes on receiving after the sender's end, at the
// least (ms): datagrams still on their way.
const std::uint32_t UDP_SHORTEST_DRAIN_MS = 250;
// Room for the largest datagram, and for one line of the control connection.
const int UDP_BUFFER_BYTES = 65536;
// How long a line on the control connection may take to go, and a sender's
// summary to come once it has ended its side (ms).
const std::uint32_t CONTROL_LINE_WAIT_MS = 10000;

// Whether a datagram from from belongs to the session of the control
// connection's peer: the same address (any port: a NAT may change it).
bool udp_same_host(const NetAddress& from, const NetAddress& peer);

// Sends all of length bytes, or of line, on the control connection; false
// on failure.
bool control_send(NetSocket control, const char* bytes, int length);
bool control_send_line(NetSocket control, const char* line);

// Reads one line, up to its newline, from the control connection into
// line (CONTROL_LINE_BYTES), waiting at most timeout_ms. Returns its length;
// CONTROL_LINE_NONE, line empty, when the peer ended its side before a whole
// line or sent more than a line's room without one; or -1, a failure or a
// timeout.
int control_read_line(NetSocket control, char* line, std::uint32_t timeout_ms);
const int CONTROL_LINE_NONE = -2;

// One session's receiving end, on one thread alone.
struct UdpReceiving {
    NetSocket control;
    NetSocket sock;               // the session's datagram socket
    NetSocket listener;           // a server's, of the same family, for strays; or NET_INVALID_SOCKET
    NetAddress peer;              // the control connection's: datagrams from elsewhere are stray
    std::uint32_t id;
    char* buffer;                 // UDP_BUFFER_BYTES
    bool live;                    // an interval is reported each report interval
    int connection;               // its number, as the reports show it
    DatagramCount count;
    std::int64_t stray;
    bool opened;                  // an opening datagram of the session came...
    NetAddress opener;            // ...from here
    std::uint16_t opener_port;
    std::uint32_t last_arrival_ms;
    char said[CONTROL_LINE_BYTES];  // what the peer said on control before its end
    int said_length;
    std::atomic<std::int64_t>* shared_bytes;  // where given, the bytes so far, for a sampler
    std::uint32_t most_ms;        // above 0: the longest it receives, from its start, however
                                  // long the sender goes on
    const PeerLabel* label;       // a server's connection's, for its reports; or nullptr
    // A server's: where given, a latency probe that came to the port is
    // handed here whole (its bytes, of datagram.length), never counted.
    void (*probe_seen)(const unsigned char* bytes, const NetDatagram& datagram);
};

// A receiving end of session id on control, whose datagrams come from peer,
// its number connection: nothing counted yet, no sockets or buffer of its
// own, no live line, no shared counter, no longest time.
UdpReceiving udp_receiving_of(NetSocket control, const NetAddress& peer, std::uint32_t id,
                              int connection);

// One datagram, of which head holds the header's bytes (a probe's whole):
// the session's counted, an opening taken note of, a probe handed on, the
// rest stray.
void udp_take_datagram(UdpReceiving* session, const unsigned char* head,
                       const NetDatagram& datagram, std::uint64_t arrived_us);

// Reads what waits on sock, a round's worth at most: the session's
// datagrams counted, an opening taken note of, the rest stray. False when
// a receive failed.
bool udp_read_datagrams(UdpReceiving* receiving, NetSocket sock);

// Receives the session's datagrams from start_ms until the peer ends its
// side of the control connection (what it said before is kept), and a drain
// after: a quarter second, or two of the connection's round trips. Returns
// false on a failure, in *failure (code NO_ERROR_CODE: nothing came for the
// idle limit); *peak_cps is the highest interval's rate.
bool udp_receive(UdpReceiving* receiving, std::uint32_t start_ms, float* peak_cps,
                 CallFailure* failure);

// The figures of a count, for the reports.
UdpFigures udp_figures_of(const DatagramCount& count, std::int64_t stray);

// The most bytes a batch of datagrams takes: a server holds a batch for
// each session it sends to, whatever size of datagram the client asked for.
const std::size_t UDP_BATCH_MOST_BYTES = 256 * 1024;

// How many datagrams of datagram_bytes go in a batch: NET_DATAGRAM_BATCH, or
// fewer where they are large.
inline int udp_batch_count(int datagram_bytes)
{
    std::size_t fit = UDP_BATCH_MOST_BYTES / static_cast<std::size_t>(datagram_bytes);
    return fit < 1 ? 1 : fit > static_cast<std::size_t>(NET_DATAGRAM_BATCH) ? NET_DATAGRAM_BATCH
                                                                          : static_cast<int>(fit);
}

// The bytes of the buffer udp_send_datagrams needs: a batch of datagrams.
inline std::size_t udp_batch_bytes(int datagram_bytes)
{
    return static_cast<std::size_t>(udp_batch_count(datagram_bytes)) *
           static_cast<std::size_t>(datagram_bytes);
}

// How a session's sending ended: all sent as asked; the peer ended the
// control connection first (its end of stream); or a send, a wait or the
// control connection failed (see failure).
enum DatagramsEnd {
    DATAGRAMS_DONE,
    DATAGRAMS_PEER_GONE,
    DATAGRAMS_FAILED,
};

struct DatagramsSent {
    DatagramsEnd end;
    CallFailure failure;         // when FAILED
    std::int64_t datagrams;
    std::int64_t bytes;
};

// Sends datagrams of datagram_bytes from buffer (udp_batch_bytes) on sock
// (connected) at the pacer's pace, each with session and its sequence and
// send time, until budget bytes or duration_ms (whichever comes first;
// NO_BUDGET, 0 for neither), counting each batch with the meter where
// metered and in count where given. With control (else NET_INVALID_SOCKET)
// the session ends with its control connection: looked at every tenth of a
// second at the most, so that nothing is sent a second after its end; what
// the peer writes on it meanwhile is read and dropped.
DatagramsSent udp_send_datagrams(NetSocket sock, NetSocket control, char* buffer,
                                 int datagram_bytes, std::uint32_t session,
                                 std::uint64_t bits_per_second, std::uint64_t budget,
                                 std::uint32_t duration_ms, bool metered, FlowCount* count);
