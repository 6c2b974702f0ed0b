#include "platform/thread.h"

#include <new>
#include <windows.h>

// Windows XP has no condition variables: an auto-reset event stays set until
// its one waiter takes it, which is all a ThreadSignal promises.
struct ThreadLock {
    CRITICAL_SECTION section;
};

struct ThreadSignal {
    HANDLE event;
};

namespace {
struct Start {
    void (*body)(void*);
    void* argument;
};
}  // namespace

static DWORD WINAPI run_body(void* start_record)
{
    Start start = *static_cast<Start*>(start_record);
    delete static_cast<Start*>(start_record);
    start.body(start.argument);
    return 0;
}

struct Thread {
    HANDLE handle;
};

static HANDLE start_thread(void (*body)(void*), void* argument)
{
    Start* start = new (std::nothrow) Start{body, argument};
    if (start == nullptr)
        return nullptr;
    // A reservation of the size asked, in place of the executable's 2 MiB.
    HANDLE thread = CreateThread(nullptr, THREAD_STACK_BYTES, run_body, start,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr)
        delete start;
    return thread;
}

bool thread_start(void (*body)(void* argument), void* argument)
{
    HANDLE thread = start_thread(body, argument);
    if (thread == nullptr)
        return false;
    CloseHandle(thread);  // nobody joins it
    return true;
}

Thread* thread_start_joinable(void (*body)(void* argument), void* argument)
{
    Thread* thread = new (std::nothrow) Thread;
    if (thread == nullptr)
        return nullptr;
    thread->handle = start_thread(body, argument);
    if (thread->handle == nullptr) {
        delete thread;
        return nullptr;
    }
    return thread;
}

void thread_join(Thread* thread)
{
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    delete thread;
}

std::uint64_t thread_self()
{
    return GetCurrentThreadId();
}

void thread_sleep_ms(std::uint32_t ms)
{
    Sleep(ms);
}

void thread_sleep_us(std::uint32_t us)
{
    Sleep(us >= 1000 ? us / 1000 : 0);
}

// ExitProcess would tear the runtime and the socket library down while other
// threads still run; Wine has been seen to crash in that teardown.
void thread_end_process(int status)
{
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    ExitProcess(static_cast<UINT>(status));  // not reached
}

ThreadLock* thread_lock_create()
{
    ThreadLock* lock = new (std::nothrow) ThreadLock;
    if (lock != nullptr)
        InitializeCriticalSection(&lock->section);
    return lock;
}

void thread_lock_free(ThreadLock* lock)
{
    DeleteCriticalSection(&lock->section);
    delete lock;
}

void thread_lock(ThreadLock* lock)
{
    EnterCriticalSection(&lock->section);
}

void thread_unlock(ThreadLock* lock)
{
    LeaveCriticalSection(&lock->section);
}

ThreadSignal* thread_signal_create()
{
    ThreadSignal* signal = new (std::nothrow) ThreadSignal;
    if (signal == nullptr)
        return nullptr;
    signal->event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (signal->event == nullptr) {
        delete signal;
        return nullptr;
    }
    return signal;
}

void thread_signal_free(ThreadSignal* signal)
{
    CloseHandle(signal->event);
    delete signal;
}

void thread_signal_raise(ThreadSignal* signal)
{
    SetEvent(signal->event);
}

void thread_signal_wait(ThreadSignal* signal, ThreadLock* held, std::uint32_t timeout_ms)
{
    thread_unlock(held);
    WaitForSingleObject(signal->event, timeout_ms == THREAD_WAIT_FOREVER ? INFINITE : timeout_ms);
    thread_lock(held);
}
