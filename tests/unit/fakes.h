// Link-time stand-ins for the clock, the CPU time and the console, so that the meter and
// the screens can be tested without time passing or a terminal.
#pragma once

#include <cstdint>
#include <string>

// What tick_ms() returns next.
extern std::uint32_t fake_tick_now;
// What process_cpu_seconds() and thread_cpu_seconds() give next (s).
extern double fake_cpu_user_s;
extern double fake_cpu_system_s;
// Everything console_print and console_print_error wrote, in order.
extern std::string fake_console_output;
