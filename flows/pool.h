// The pool of a run of many flows: the flows the sampler samples once a
// report interval for the live line, and the one lock under which the pool
// changes and every message of such a run is queued, whole, for the
// console's writer.
#pragma once

#include "flows/flow.h"

// Called first on the flow's own thread, without the lock held: waits for
// its starter's pool_add, and its CPU time is counted from here.
void flow_begin_on_thread(Flow* stream);

// Makes the pool's lock and the console's writer, before any second thread
// starts, for a client's streams (client_end) or a server's connections. A
// server's sampler reports from the start, a client's from
// pool_report_from_now on. False when a thread's lock or the writer could
// not be made.
bool pool_start(bool client_end);

// The lock under which the pool changes and every message of a run of many
// connections is queued, whole, for the console's writer: it never waits on
// the output.
void pool_lock();
void pool_unlock();

// With the lock held: the sampler reports its samples from now on.
void pool_report_from_now();

// With the lock held: the flow's measurement begins now, and the sampler
// samples it from now on.
void pool_add(Flow* stream);

// The same, its measurement begun at start: flows added with one start
// begin at one instant.
void pool_add_at(Flow* stream, const MeasureStart& start);

// With the lock held, on the flow's thread: as pool_add, for a flow whose
// data moves from now on in datagrams of their own (a -u session), not on
// its socket, this end sending as sending says, counted from nothing.
void pool_add_datagrams(Flow* stream, bool sending);

// With the lock held: releases it, waits until pool_changed or limit_ms
// have passed, and takes it again. For the one thread that waits before
// the sampler runs.
void pool_wait(std::uint32_t limit_ms);

// With the lock held, as ending (of ending_bytes) ends and before its
// removal: another connection's flow, begun with it or before, has moved
// nothing since its first report interval, for a second at least, while
// ending, which ran for two seconds at least, moved many times more (or
// the same the other way round, where the flow the server took later ends
// first): the sign of a server that did not take one connection until it
// had done with the other.
bool pool_stalled_beside(const Flow* ending, std::int64_t ending_bytes);

// With the lock held: the flow's measurement begins again, now, with this
// end sending as sending says (a server's client that asked to be sent to).
void pool_restart(Flow* stream, bool sending);

// With the lock held: the sampler forgets the flow, whose kernel figures
// are read a last time into *retransmits (so call it before its socket is
// closed); the sampler is woken.
void pool_remove(Flow* stream, OptionalFigure* retransmits);

// Samples every flow in the pool once a report interval while there is
// one, reporting each sample whole (once reporting), and raises the stop flag
// of each timed flow once its time is up. Returns when done() holds, asked with the lock
// held whenever the pool changes; with done nullptr, never.
void pool_run_sampler(bool (*done)());

// With the lock held: wakes the sampler to ask done() again.
void pool_changed();

// The highest sum rate sampled so far (bytes per second): of all the flows
// one way (FLOW_ONE_WAY), or of those both ways that go the direction given.
float pool_peak_cps(FlowDirection direction);
