/*
 * Answers clock and CPU readings from globals that a test sets, and gathers printed text in one
 * string. Time stands still between assignments, so elapsed times and rates come out exact.
 * Nothing here resets the globals, so a test must set what it relies on and clear the output
 * before the part it compares.
 */
#include "tests/unit/fakes.h"

#include "platform/console.h"
#include "platform/cpu_time.h"
#include "platform/tick.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

std::uint32_t fake_tick_now = 0;
double fake_cpu_user_s = 0.0;
double fake_cpu_system_s = 0.0;
std::string fake_console_output;

std::uint32_t tick_ms()
{
    return fake_tick_now;
}

// The finer clock on the same fake tick.
std::uint64_t fine_clock_us()
{
    // Widened before multiplying: 5000000 ms is 5000000000 us, which would wrap in 32 bits.
    return static_cast<std::uint64_t>(fake_tick_now) * 1000u;
}

void process_cpu_seconds(double* user_s, double* system_s)
{
    *user_s = fake_cpu_user_s;
    *system_s = fake_cpu_system_s;
}

// The 0 says the arguments come as a va_list, so the compiler checks only the format.
__attribute__((format(printf, 1, 0)))
static void append(const char* format, std::va_list args)
{
    // A single print longer than 4095 characters is cut there.
    char text[4096];
    std::vsnprintf(text, sizeof text, format, args);
    fake_console_output += text;
}

void console_print(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    append(format, args);
    va_end(args);
}

void console_print_error(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    append(format, args);
    va_end(args);
}

void thread_cpu_seconds(double* user_s, double* system_s)
{
    *user_s = fake_cpu_user_s;
    *system_s = fake_cpu_system_s;
}

void console_print_kept(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    append(format, args);
    va_end(args);
}

void console_print_live(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    append(format, args);
    va_end(args);
}

bool console_start_writer()
{
    return true;
}

void console_exit_begin()
{
}

void console_exit(int status)
{
    std::exit(status);
}
