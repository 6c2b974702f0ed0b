// What every server connection shares, one at a time or many: the choice
// of what its opening asks, how its transfer ended, and the lines that say so.
#pragma once

#include "flows/flow.h"
#include "meter/tcp_figures.h"
#include "move/one_way.h"
#include "move/sending.h"
#include "platform/net.h"
#include "run/config.h"
#include "run/failure.h"
#include "serve/admission.h"
#include "serve/listeners.h"
#include "serve/opening.h"

#include <cstdint>

// A connection as its server serves it, from its accept on, on the thread
// that serves it.
struct ServedConnection {
    NetSocket sock;
    int number;                  // as its lines show it, 1 on
    const char* peer;            // its client's address, as its lines name it
    NetAddress peer_address;
    char* buffer;                // the server's own, of limits->piece_bytes (a server of
                                 // many's: its flow's, until both ways gives the flow another)
    const RunConfig* config;
    const ServerLimits* limits;
    const Listeners* listeners;
    Flow* flow;                  // a server of many's; nullptr for the server of one
    std::uint32_t start_ms;      // the server of one's meter start, before its opening
    PeerLabel label;             // as its records name it
};

// A new connection's label: its client's port, its way not yet known.
PeerLabel peer_label_of(NetSocket client);

// Why a connection is not served: a bad hello (buffer_bytes 0), or a
// buffer of buffer_bytes that memory could not give.
struct Refusal {
    int buffer_bytes;
};

// How one kind of server (of one, or of many) serves each kind of plan,
// chosen once per server. Each closes the connection, then prints what
// ends it: its summary, or its error line. A failed outcome ends the server.
struct ServeWays {
    // Takes note of what the connection's opening asked, before it is served.
    void (*served_as)(ServedConnection* connection, ServedWay way);
    RunOutcome (*refuse)(ServedConnection* connection, const Refusal& refusal);
    RunOutcome (*receive)(ServedConnection* connection, const Opening& opening,
                          const ServePlan& plan);
    RunOutcome (*send)(ServedConnection* connection, const Opening& opening,
                       const ServePlan& plan, char* buffer);
    RunOutcome (*both_ways)(ServedConnection* connection, const Opening& opening,
                            const ServePlan& plan);
    RunOutcome (*datagrams)(ServedConnection* connection, const ServePlan& plan);
};

// Serves what the connection's opening asks, within its server's limits:
// a bad hello is refused; else the plan admitted goes to the way of ways
// for its kind, a send with the buffer it needs (refused where memory ran
// out). Returns the way's outcome.
RunOutcome serve_opening(ServedConnection* connection, const Opening& opening,
                         const ServeWays& ways);

// With the pool's lock held: a flow's summary, timed to end_ms, named by
// its client where peer_named.
void report_flow_summary(Flow* stream, std::int64_t total_bytes, std::uint32_t end_ms,
                         OptionalFigure retransmits, bool peer_named);

// The line of a refusal, naming peer.
void report_refusal(const Refusal& refusal, const char* peer);

// How a connection's transfer ended.
struct Served {
    TransferEnd end;
    std::int64_t total_bytes;
    CallFailure failure;
    std::uint32_t end_ms;  // where its measured time ends
};

// Where a server's send began, as its ending needs it.
struct SendStart {
    // The client asked for the send's time and stops at its own: a reset
    // once the time is up is its ending, no failure.
    bool reset_ends;
    OptionalFigure acked;  // what the client had acknowledged then, where reset_ends
};

// Reads, where reset_ends, what the client of client has acknowledged so far.
SendStart send_start(NetSocket client, bool reset_ends);

// After a server's send as sent says: the honest ending (half-close, and
// the wait for the client's close, buffer of piece_bytes at hand) when it
// completed; timed to that close, or to the last send when the client did
// not close in time or, as start allows, reset the connection instead (then
// counting what it had acknowledged by the last send, where the system
// tells it). The ending that was the server's own puts the close back to
// the system's graceful one.
Served serve_sending(NetSocket client, char* buffer, int piece_bytes, const SendResult& sent,
                     const SendStart& start, const ReportClock& reports);

// The error line of a transfer that failed, or whose client sent to a
// sending server; nothing for one that ended well. Each ends only that
// client's transfer.
void report_served_end(const Served& served);

// "\nERROR: Bad request from %s.\n": a hello the server does not understand.
void report_bad_request(const char* peer);

// A request for pieces larger than memory allows.
void report_no_buffer(int piece_bytes, const char* peer);

// A server sends its client as plan says (for the count's time), then ends
// as a sending client does: half-close, and the time to the client's close.
// A client that sends instead was not started with -R; its data is never
// read. asked: the client's hello asked for what is sent.
template <typename Count>
Served server_send_one_way(NetSocket client, char* buffer, SendPlan plan, Count* count,
                           bool asked)
{
    // So that a send that would wait can look for data from the client.
    // Not tested: a socket that stays blocking meets such a client at the
    // idle limit instead.
    net_set_nonblocking(client);
    // Killed before its ending, the server resets the connection, and the
    // client reports a failed transfer instead of a short one.
    net_set_reset_on_close(client, true);
    plan.watch_incoming = true;
    SendStart start = send_start(client, asked && count->duration_ms > 0);
    return serve_sending(client, buffer, plan.piece_bytes, send_one_way(client, plan, count),
                         start, count_drain_clock(count));
}

// A server receives, counts and discards what its client sends after the
// connection's opening, whose data is counted first, until the client
// closes or a receive fails.
template <typename Count>
ReceiveResult server_receive_one_way(NetSocket client, char* buffer, int piece_bytes,
                                     const Opening& opening, Count* count)
{
    if (opening.data_bytes > 0)
        count_moved(count, static_cast<int>(opening.data_bytes), opening.data_bytes);
    ReceiveResult received = {opening.data_bytes, opening.failed, opening.failure,
                              opening.ended && !opening.failed};
    if (!opening.ended)
        received = receive_pieces(client, buffer, piece_bytes, count, opening.data_bytes);
    return received;
}
