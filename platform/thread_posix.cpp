/*
 * Runs threads, locks and wake-ups on pthreads. A new thread gets its body and argument through a
 * heap record, which it copies and frees itself; if creation fails, the starter frees it. A signal
 * is a flag with a mutex of its own and a condition variable, so a raise that comes before the
 * wait is kept. The waiter gives up the caller's lock before it takes the guard and takes it back
 * after releasing the guard, so a raiser may hold that lock without a deadlock.
 */
#include "platform/thread.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits.h>
#include <new>
#include <pthread.h>

struct ThreadLock {
    pthread_mutex_t mutex;
};

struct ThreadSignal {
    pthread_mutex_t guard;          // of raised
    pthread_cond_t raised_changed;  // on the monotonic clock
    bool raised;                    // stays true until the waiter takes it
};

namespace {
struct Start {
    void (*body)(void*);
    void* argument;
};
}  // namespace

static void* run_body(void* start_record)
{
    // Copied to this thread's stack so that the record is freed before body runs, however long
    // that lasts.
    Start start = *static_cast<Start*>(start_record);
    delete static_cast<Start*>(start_record);
    start.body(start.argument);
    return nullptr;
}

struct Thread {
    pthread_t thread;
};

static bool start_thread(void (*body)(void*), void* argument, bool detached, pthread_t* thread)
{
    Start* start = new (std::nothrow) Start{body, argument};
    if (start == nullptr)
        return false;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes,
                                detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    // pthread_attr_setstacksize refuses a size below the system's minimum, so the size is raised
    // to it where needed.
    std::size_t stack_bytes = THREAD_STACK_BYTES < PTHREAD_STACK_MIN
                                  ? static_cast<std::size_t>(PTHREAD_STACK_MIN)
                                  : THREAD_STACK_BYTES;
    pthread_attr_setstacksize(&attributes, stack_bytes);
    bool started = pthread_create(thread, &attributes, run_body, start) == 0;
    pthread_attr_destroy(&attributes);
    // No thread took the record over, so it is freed here. After a successful start it must not be
    // touched: run_body may have deleted it already.
    if (!started)
        delete start;
    return started;
}

bool thread_start(void (*body)(void* argument), void* argument)
{
    pthread_t thread;
    return start_thread(body, argument, true, &thread);
}

Thread* thread_start_joinable(void (*body)(void* argument), void* argument)
{
    Thread* thread = new (std::nothrow) Thread;
    if (thread != nullptr && !start_thread(body, argument, false, &thread->thread)) {
        delete thread;
        return nullptr;
    }
    return thread;
}

// Call it once per thread: both the pthread handle and the record are gone afterwards.
void thread_join(Thread* thread)
{
    pthread_join(thread->thread, nullptr);
    delete thread;
}

std::uint64_t thread_self()
{
    return static_cast<std::uint64_t>(pthread_self());
}

void thread_sleep_ms(std::uint32_t ms)
{
    // Split because tv_nsec must stay below a second: 2500 ms gives 2 s and 500,000,000 ns.
    timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // A signal handler can interrupt the sleep; nanosleep then leaves the remaining time in left,
    // and the loop sleeps just that.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void thread_sleep_us(std::uint32_t us)
{
    timespec left = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void thread_end_process(int status)
{
    std::_Exit(status);
}

ThreadLock* thread_lock_create()
{
    ThreadLock* lock = new (std::nothrow) ThreadLock;
    if (lock != nullptr)
        pthread_mutex_init(&lock->mutex, nullptr);
    return lock;
}

void thread_lock_free(ThreadLock* lock)
{
    pthread_mutex_destroy(&lock->mutex);
    delete lock;
}

void thread_lock(ThreadLock* lock)
{
    pthread_mutex_lock(&lock->mutex);
}

void thread_unlock(ThreadLock* lock)
{
    pthread_mutex_unlock(&lock->mutex);
}

ThreadSignal* thread_signal_create()
{
    ThreadSignal* signal = new (std::nothrow) ThreadSignal;
    if (signal == nullptr)
        return nullptr;
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Must be the clock that thread_signal_wait reads for its deadline; a change of the wall clock
    // then moves no timeout.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_mutex_init(&signal->guard, nullptr);
    pthread_cond_init(&signal->raised_changed, &attributes);
    pthread_condattr_destroy(&attributes);
    signal->raised = false;
    return signal;
}

void thread_signal_free(ThreadSignal* signal)
{
    pthread_cond_destroy(&signal->raised_changed);
    pthread_mutex_destroy(&signal->guard);
    delete signal;
}

void thread_signal_raise(ThreadSignal* signal)
{
    // Under the guard, the raise cannot fall between the waiter's test of raised and its wait. Two
    // raises before a wait count as one.
    pthread_mutex_lock(&signal->guard);
    signal->raised = true;
    pthread_cond_signal(&signal->raised_changed);
    pthread_mutex_unlock(&signal->guard);
}

void thread_signal_wait(ThreadSignal* signal, ThreadLock* held, std::uint32_t timeout_ms)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    // Carries a full second: 10.6 s plus 1700 ms is first 11 s and 1,300,000,000 ns, then 12 s and
    // 300,000,000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    thread_unlock(held);
    pthread_mutex_lock(&signal->guard);
    int waited = 0;
    // A condition variable may wake without a raise, so the flag decides. The deadline is
    // absolute, so such wake-ups do not lengthen the wait.
    while (!signal->raised && waited != ETIMEDOUT) {
        if (timeout_ms == THREAD_WAIT_FOREVER)
            pthread_cond_wait(&signal->raised_changed, &signal->guard);
        else
            waited = pthread_cond_timedwait(&signal->raised_changed, &signal->guard, &deadline);
    }
    // Taken after a timeout too. The caller is not told which ended the wait, so it has to test
    // its shared state again.
    signal->raised = false;
    pthread_mutex_unlock(&signal->guard);
    thread_lock(held);
}
