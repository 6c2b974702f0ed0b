/*
 * Reads user and system CPU time with getrusage, for the whole process or the calling thread, and
 * returns both in seconds.
 */
#include "platform/cpu_time.h"

#include <sys/resource.h>

static double seconds_of(const timeval& time)
{
    // 2 s and 500000 µs give 2.5.
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

static void cpu_seconds(int who, double* user_s, double* system_s)
{
    rusage usage;
    // A failed call reports 0 for both times.
    if (getrusage(who, &usage) != 0) {
        *user_s = *system_s = 0.0;
        return;
    }
    *user_s = seconds_of(usage.ru_utime);
    *system_s = seconds_of(usage.ru_stime);
}

void process_cpu_seconds(double* user_s, double* system_s)
{
    cpu_seconds(RUSAGE_SELF, user_s, system_s);
}

void thread_cpu_seconds(double* user_s, double* system_s)
{
    cpu_seconds(RUSAGE_THREAD, user_s, system_s);
}
