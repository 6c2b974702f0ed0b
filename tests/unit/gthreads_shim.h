// GoogleTest's few uses of std::mutex and std::condition_variable, for the
// toolchain of the 32-bit Windows program, whose thread model (win32, so
// that the program imports nothing newer than Windows XP) has neither in
// GCC 12. Force-included into the cross builds' tests; a no-op where the
// standard library has them.
#pragma once
#include <mutex>
#if !defined(_GLIBCXX_HAS_GTHREADS)
#include <windows.h>
namespace std {
class mutex {
public:
    mutex() { InitializeCriticalSection(&section_); }
    ~mutex() { DeleteCriticalSection(&section_); }
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;
    void lock() { EnterCriticalSection(&section_); }
    void unlock() { LeaveCriticalSection(&section_); }
private:
    CRITICAL_SECTION section_;
};
class condition_variable {
public:
    // A waiter looks again every millisecond: enough for tests.
    void notify_all() {}
    void notify_one() {}
    template <typename Predicate>
    void wait(unique_lock<mutex>& held, Predicate ready)
    {
        while (!ready()) {
            held.unlock();
            Sleep(1);
            held.lock();
        }
    }
};
}  // namespace std
#endif
