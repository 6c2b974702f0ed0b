// Threads of the system's own, for many connections at once, and the little
// they share: a lock, a wake-up for one waiter, a sleep. Built on the
// system's own calls (pthreads, Win32), so that the 32-bit Windows program
// needs nothing newer than Windows XP.
#pragma once

#include <cstdint>

// A connection's thread needs a few kilobytes: its buffer is on the heap.
// Small stacks let the 32-bit program run a thousand connections in its
// 2 GiB of address space, in half a GiB of them; at 256 KiB the 32-bit
// program was seen to die now and then under Wine (bytes).
const unsigned THREAD_STACK_BYTES = 512u * 1024u;

// Waits for ever, where a timeout is asked for.
const std::uint32_t THREAD_WAIT_FOREVER = 0xFFFFFFFFu;

// Starts body(argument) on a new thread of THREAD_STACK_BYTES that nobody
// joins: it ends when body returns. Returns false when the system could not
// start one.
bool thread_start(void (*body)(void* argument), void* argument);

// A thread that another waits for: the process ends with no thread but its
// last, which is what the systems' teardown (Wine's in particular) expects.
struct Thread;
// As thread_start, for a thread that thread_join waits for; nullptr when the
// system could not start one.
Thread* thread_start_joinable(void (*body)(void* argument), void* argument);
// Waits until thread has ended, and frees it.
void thread_join(Thread* thread);

// A number for the calling thread, the same on every call from it and
// different from every other live thread's.
std::uint64_t thread_self();

void thread_sleep_ms(std::uint32_t ms);
// A sleep of about us microseconds where the system can time one (POSIX);
// where it cannot (Windows, whose sleeps are of its tick), a yield.
void thread_sleep_us(std::uint32_t us);

// Ends the process with status at once, whatever its other threads are
// doing: no destructor, handler or library teardown runs under them.
[[noreturn]] void thread_end_process(int status);

// A lock, freed only once no thread can take it any more.
struct ThreadLock;
// nullptr when the system has no room for one.
ThreadLock* thread_lock_create();
void thread_lock_free(ThreadLock* lock);
void thread_lock(ThreadLock* lock);
void thread_unlock(ThreadLock* lock);

// A wake-up for one waiter that stays raised until that waiter takes it, so
// that none is lost between a test of the shared state and the wait.
struct ThreadSignal;
ThreadSignal* thread_signal_create();
// Once no thread waits on it or raises it any more.
void thread_signal_free(ThreadSignal* signal);
// With or without the waiter's lock held.
void thread_signal_raise(ThreadSignal* signal);
// With held locked: releases it, waits until the signal is raised (taking
// it) or timeout_ms have passed, and locks held again.
void thread_signal_wait(ThreadSignal* signal, ThreadLock* held, std::uint32_t timeout_ms);
