// The cost of what Ratewire adds to every 1024-byte send or receive: the
// meter's silent path (a tick read, an add, a compare) and the tick read
// alone. The console is a stand-in that drops the progress line the real
// clock makes due once a second.
#include "meter/meter.h"
#include "platform/console.h"
#include "platform/tick.h"

#include <benchmark/benchmark.h>
#include <time.h>

void console_print(const char*, ...)
{
}

void console_print_error(const char*, ...)
{
}

void console_print_live(const char*, ...)
{
}

void console_print_kept(const char*, ...)
{
}

static void tick_read(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(tick_ms());
}
BENCHMARK(tick_read);

// The precise clock, for comparison with the coarse one that tick_ms reads.
static void clock_monotonic_read(benchmark::State& state)
{
    timespec now;
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        benchmark::DoNotOptimize(now);
    }
}
BENCHMARK(clock_monotonic_read);

static void meter_add_silent(benchmark::State& state)
{
    meter_start();
    for (auto _ : state)
        meter_add(1024);
}
BENCHMARK(meter_add_silent);

BENCHMARK_MAIN();
