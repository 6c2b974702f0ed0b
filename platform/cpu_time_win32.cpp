/*
 * Gets the user and kernel times of the process or the calling thread from Windows and converts
 * them to seconds.
 */
#include "platform/cpu_time.h"

#include <windows.h>

// A FILETIME counts units of 100 ns.
static double seconds_of(const FILETIME& time)
{
    // Joins the two 32-bit halves into one 64-bit count: 25000000 units give 2.5 s.
    ULARGE_INTEGER units;
    units.LowPart = time.dwLowDateTime;
    units.HighPart = time.dwHighDateTime;
    return static_cast<double>(units.QuadPart) / 1e7;
}

void process_cpu_seconds(double* user_s, double* system_s)
{
    // The call fills all four times, though created and exited go unused.
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        *user_s = *system_s = 0.0;
        return;
    }
    *user_s = seconds_of(user);
    *system_s = seconds_of(kernel);
}

void thread_cpu_seconds(double* user_s, double* system_s)
{
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) {
        *user_s = *system_s = 0.0;
        return;
    }
    *user_s = seconds_of(user);
    *system_s = seconds_of(kernel);
}
