// Many connections at once (-N above 1), each on a thread of its own, and
// connections both ways (-d): a flow a direction, one or two a connection. A
// flow's record belongs to the thread that serves its connection, but for
// its byte counter, which that thread alone writes and the sampler reads
// once a second for the live line. Every message of such a run is queued
// whole under the pool's one lock.
#pragma once

#include "meter/meter.h"
#include "meter/report.h"
#include "platform/net.h"
#include "move/counting.h"
#include "run/failure.h"

#include <atomic>
#include <cstdint>

struct Stream {
    // Written after every call by the stream's thread alone, with relaxed
    // stores, on a cache line of its own: the bytes moved so far.
    alignas(64) std::atomic<std::int64_t> bytes;
    // Raised by the sampler once a timed stream's time is up.
    alignas(64) std::atomic<bool> stop;
    // Set before the stream's thread starts; sending, budget and
    // duration_ms changed after only by that thread, under the lock, with
    // pool_restart, and direction and partner before it adds a second flow:
    int number;                  // the connection's number, 1 on
    NetSocket sock;              // the connection's, shared by its two flows
    char* buffer;                // a piece's, or a both-ways request's, of its own...
    int buffer_bytes;            // ...of this size
    bool sending;                // this end sends the data
    std::uint64_t budget;        // bytes to send, as SendBounds
    std::uint32_t duration_ms;   // above 0: the stream's time (ms)
    MeasureStart start;          // when its measurement began (pool_add)
    char peer[NET_ADDRESS_TEXT_SIZE];  // a server's client, as its summary names it
    NetAddress peer_address;     // ...and its address
    FlowDirection direction;     // one of a connection's two flows both ways, or FLOW_ONE_WAY
    Stream* partner;             // the sending flow's receiving one, both ways
    // The stream's own thread's, from stream_begin_on_thread on:
    double thread_cpu_user_s;    // its thread's CPU time when it began (s)
    double thread_cpu_system_s;
    // The sampler's, under the lock:
    std::int64_t sampled_bytes;        // bytes at the last sample
    std::uint32_t sampled_ms;          // tick of the last sample
    TcpWatch tcp;                      // the kernel's figures of the connection
    float peak_cps;                    // the highest rate sampled, of the intervals counted
    Omission omission;                 // what -O leaves out of its figures
};

// A stream for sock with a buffer of settings.piece_bytes; nullptr when
// memory ran out.
Stream* stream_create(NetSocket sock, bool sending, int number);
void stream_free(Stream* stream);

// Gives the stream a buffer of bytes, only ever received into, in place of
// its own; false, with no buffer (and buffer_bytes what was asked), when
// memory ran out.
bool stream_resize_receive_buffer(Stream* stream, int bytes);

// The stream's counter, as its transfer counts: from its measurement's
// start, for its time.
StreamCount stream_count(Stream* stream);

// Called first on the stream's own thread, without the lock held: waits for
// its starter's pool_add, and its CPU time is counted from here.
void stream_begin_on_thread(Stream* stream);

// Makes the pool's lock and the console's writer, before any second thread
// starts, for a client's streams (client_end) or a server's connections. A
// server's sampler reports from the start, a client's from
// pool_report_from_now on. A failure is fatal.
void pool_start(bool client_end);

// With the lock held: a connection carries data both ways, and the live line
// shows each way from now on.
void pool_both_ways();

// The lock under which the pool changes and every message of a run of many
// connections is queued, whole, for the console's writer: it never waits on
// the output.
void pool_lock();
void pool_unlock();

// With the lock held: the sampler reports its samples from now on.
void pool_report_from_now();

// With the lock held: the stream's measurement begins now, and the sampler
// samples it from now on.
void pool_add(Stream* stream);

// With the lock held: the stream's measurement begins again, now, with this
// end sending as sending says (a server's client that asked to be sent to).
void pool_restart(Stream* stream, bool sending);

// With the lock held: the sampler forgets the stream, whose kernel figures
// are read a last time into *retransmits (so call it before its socket is
// closed); the sampler is woken.
void pool_remove(Stream* stream, OptionalFigure* retransmits);

// The stream's summary, worked out as the meter works out its own, timed
// from its start to end_ms, with its own thread's CPU time: call it on that
// thread.
Summary stream_summary(const Stream* stream, std::int64_t total_bytes, std::uint32_t end_ms,
                       const char* closing_format, OptionalFigure retransmits);

// Samples every stream in the pool once a report interval while there is
// one, reporting each sample whole (once reporting), and raises the stop flag
// of each timed stream once its time is up. Returns when done() holds, asked with the lock
// held whenever the pool changes; with done nullptr, never.
void pool_run_sampler(bool (*done)());

// With the lock held: wakes the sampler to ask done() again.
void pool_changed();

// The highest sum rate sampled so far (bytes per second): of all, or with
// flows both ways, of those that send (sending) or receive at this end.
float pool_peak_cps(bool sending);
