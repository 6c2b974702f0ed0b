// The sending end of a transfer, as the client runs it and, with -R, the
// server: pieces out until the amount or the time is used up, then an
// ending that waits until the receiver has read everything.
#pragma once

#include "platform/net.h"
#include "move/counting.h"
#include "run/failure.h"

#include <cstdint>

// How long the sender waits, after its last send and half-close, for the
// receiver to close the connection (ms).
const std::uint32_t CLOSE_WAIT_MS = 10000;

// Bytes that megabytes (at least 0) asks the sender to send.
std::uint64_t byte_budget(std::int32_t megabytes);

// A budget of no amount: the time alone bounds the sending.
const std::uint64_t NO_BUDGET = ~static_cast<std::uint64_t>(0);

// How much a sender sends: an amount, a time, or both (whichever ends first).
struct SendBounds {
    std::uint64_t budget;       // bytes in all; NO_BUDGET: the time alone
    std::uint32_t duration_ms;  // above 0: for at most this long (ms); 0: the amount alone
};

// What a TCP sender sends for an amount and a time: the time, where it is
// above 0, in place of the amount.
SendBounds send_bounds(std::uint64_t amount_bytes, std::uint32_t duration_ms);

// What to send.
struct SendPlan {
    const char* buffer;         // piece_bytes of it, never looked at
    int piece_bytes;            // bytes per send, at least 1
    std::uint64_t budget;       // as SendBounds
    std::uint32_t duration_ms;
    bool watch_incoming;        // data from the peer ends the transfer (PEER_SENDING)
    bool zero_copy;             // without copying where the system can (-Z)
    // How each piece goes, chosen once per connection (sender_choose): with
    // copies (net_send_copying, splicer nullptr) or without (-Z).
    int (*send)(NetSplicer* splicer, NetSocket sock, const char* buffer, int length);
    NetSplicer* splicer;
};

// A plan to send bounds from buffer in pieces of piece_bytes, watching
// nothing, its way of sending not chosen yet.
SendPlan send_plan(const char* buffer, int piece_bytes, const SendBounds& bounds, bool zero_copy);

// Chooses how plan sends on sock: without copying where its zero_copy asks and
// the system has a splicer to spare, else with copies. Either way the socket
// is made non-blocking, which every send loop handles, so that no wait for
// room outlasts the next report.
void sender_choose(SendPlan* plan, NetSocket sock);
// Gives back what sender_choose took; where the kernel refused to splice
// meanwhile, says so, once a run.
void sender_release(SendPlan* plan);

// How a transfer, or the wait that ends it, came to an end.
enum TransferEnd {
    TRANSFER_COMPLETE,      // all sent; for the wait, the peer closed
    TRANSFER_FAILED,        // a call failed: see the CallFailure
    TRANSFER_PEER_SENDING,  // the receiver sends data itself, left unread
    TRANSFER_NOT_CLOSED,    // for the wait: the peer did not close in time
};

struct SendResult {
    TransferEnd end;           // COMPLETE, FAILED or PEER_SENDING
    std::int64_t total_bytes;  // the sum of what send took
    CallFailure failure;       // when FAILED
};

// Sends as the plan says, counting each send with the meter, whose
// measurement began at the count's start_ms (its duration_ms the plan's).
// The socket is non-blocking (sender_choose makes it so): a send that would
// wait is the moment to look at the other direction: it waits up to
// IDLE_LIMIT_MS for room, in steps that end when the count's next report is
// due, and with watch_incoming data from the peer ends the transfer as
// PEER_SENDING; past the limit it fails as a send past its time limit. A
// timed transfer's wait ends at its time, and the transfer with it,
// complete.
SendResult send_pieces(NetSocket sock, const SendPlan& plan, MeterCount* count);

// The same for one stream of many: the stream's counter counts, and a timed
// transfer (duration_ms above 0) ends when its stop flag is raised.
SendResult send_pieces(NetSocket sock, const SendPlan& plan, FlowCount* count);

// A client's sending, ended honestly.
struct ClientSent {
    bool failed;               // the sending or the wait failed: see failure
    CallFailure failure;
    std::int64_t total_bytes;  // the sum of what send took, or what the server acknowledged
                               // of it where it did not close and the system tells
    bool peer_closed;          // the server closed within CLOSE_WAIT_MS of the half-close
    std::uint32_t end_ms;      // its close, or else its last acknowledgement (or the last send)
};

// After a client's send as sent says: half-closes, waits for the server's
// close (reading and dropping what it sends meanwhile, into buffer of
// piece_bytes, making the reports of reports on time) and tells where the
// measured time ends, or how the sending or the wait failed.
ClientSent client_end_sending(NetSocket sock, char* buffer, int piece_bytes,
                              const SendResult& sent, const ReportClock& reports);

// Ends a sending transfer: half-closes, then waits up to CLOSE_WAIT_MS for the
// receiver's close, as await_close does.
TransferEnd end_sending(NetSocket sock, char* buffer, int length, bool discard_incoming,
                        const ReportClock& reports, CallFailure* failure);

// Waits, for at most limit_ms, until the peer closes the connection, making
// the reports of reports as they fall due meanwhile. With
// discard_incoming, whatever the peer sends meanwhile is read into buffer
// (length bytes) and discarded; without, data from the peer ends the wait
// as PEER_SENDING, unread. Returns COMPLETE when the peer closed,
// NOT_CLOSED when the time ran out, FAILED (*failure filled) when a receive
// or the wait failed.
TransferEnd await_close(NetSocket sock, char* buffer, int length, std::uint32_t limit_ms,
                        bool discard_incoming, const ReportClock& reports, CallFailure* failure);
