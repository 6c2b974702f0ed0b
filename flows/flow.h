// A flow: one direction of one connection of a run of many (-N above 1)
// or both ways (-d); a connection carries one or two. Its record belongs to
// the thread that serves its connection, but for its byte counter, which
// that thread alone writes and the pool's sampler reads once an interval.
#pragma once

#include "meter/meter.h"
#include "meter/report.h"
#include "platform/net.h"
#include "move/counting.h"
#include "run/failure.h"

#include <atomic>
#include <cstdint>

struct Flow {
    // Written after every call by the flow's thread alone, with relaxed
    // stores, on a cache line of its own: the bytes moved so far.
    alignas(64) std::atomic<std::int64_t> bytes;
    // Raised by the sampler once a timed flow's time is up.
    alignas(64) std::atomic<bool> stop;
    // Set before the flow's thread starts; sending, budget and
    // duration_ms changed after only by that thread, under the lock, with
    // pool_restart (sending and data_on_sock with pool_add_datagrams), and
    // direction and partner before it adds a second flow:
    int number;                  // the connection's number, 1 on
    NetSocket sock;              // the connection's, shared by its two flows
    char* buffer;                // a piece's, or a both-ways request's, of its own...
    int buffer_bytes;            // ...of this size
    bool sending;                // this end sends the data
    bool data_on_sock;           // ...on sock; false: on datagrams of their own (-u),
                                 // so that sock's kernel figures are none of its
    std::uint64_t budget;        // bytes to send, as SendBounds
    std::uint32_t duration_ms;   // above 0: the flow's time (ms)
    MeasureStart start;          // when its measurement began (pool_add)
    char peer[NET_ADDRESS_TEXT_SIZE];  // a server's client, as its summary names it
    NetAddress peer_address;     // ...and its address
    FlowDirection direction;     // one of a connection's two flows both ways, or FLOW_ONE_WAY
    Flow* partner;             // the sending flow's receiving one, both ways
    const PeerLabel* label;      // a server's connection's, its way written under
                                 // the lock; nullptr for a client's
    // The flow's own thread's, from flow_begin_on_thread on:
    double thread_cpu_user_s;    // its thread's CPU time when it began (s)
    double thread_cpu_system_s;
    // The sampler's, under the lock:
    std::int64_t sampled_bytes;        // bytes at the last sample
    std::uint32_t sampled_ms;          // tick of the last sample
    TcpWatch tcp;                      // the kernel's figures of the connection
    float peak_cps;                    // the highest rate sampled, of the intervals counted
    std::int64_t watched_bytes;        // bytes when the sampler last looked
    std::uint32_t moved_ms;            // tick of the last look that saw it move, or its start
    Omission omission;                 // what -O leaves out of its figures
};

// A flow for sock with a buffer of piece_bytes; nullptr when memory ran out.
Flow* flow_create(NetSocket sock, bool sending, int number, int piece_bytes);
void flow_free(Flow* stream);

// Gives the flow a buffer of bytes, only ever received into, in place of
// its own; false, with no buffer (and buffer_bytes what was asked), when
// memory ran out.
bool flow_resize_receive_buffer(Flow* stream, int bytes);

// The flow's counter, as its transfer counts: from its measurement's
// start, for its time.
FlowCount flow_count(Flow* stream);

// The flow's summary, worked out as the meter works out its own, timed
// from its start to end_ms, with its own thread's CPU time: call it on that
// thread.
Summary flow_summary(const Flow* stream, std::int64_t total_bytes, std::uint32_t end_ms,
                       const char* closing_format, OptionalFigure retransmits);

// The CPU time of the flow's own thread since it began, into the summary:
// call it on that thread.
void flow_thread_cpu(const Flow* stream, Summary* summary);

