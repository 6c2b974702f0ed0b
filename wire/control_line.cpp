/*
 * Writes and reads the JSON lines in which the two ends of a session report to each other. Writing
 * is snprintf into the caller's fixed buffer. Reading parses no JSON: number_of searches the line
 * for a quoted key and takes the number behind it, so the order of fields does not matter and
 * unknown ones are passed over. Numbers arrive as doubles and go through count_of or figure_of,
 * whose range checks must come before the casts to integer fields.
 */
#include "wire/control_line.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void control_ready_line(std::uint32_t session, char line[CONTROL_LINE_BYTES])
{
    std::snprintf(line, CONTROL_LINE_BYTES, "{\"event\":\"ready\",\"session\":%" PRIu32 "}\n",
                  session);
}

// The number after "key": in line, or false when it has none.
static bool number_of(const char* line, const char* key, double* value)
{
    char quoted[64];
    std::size_t length = std::strlen(key);
    // The 4 are two quotes, the colon and the NUL, so a key may have up to 60 characters.
    if (length + 4 > sizeof quoted)
        return false;
    quoted[0] = '"';
    std::memcpy(quoted + 1, key, length);
    // Copies three bytes, the literal's own NUL among them, which ends quoted for strstr.
    std::memcpy(quoted + 1 + length, "\":", 3);
    // The first match counts, and the colon must follow the quote directly: a space between them
    // makes the key missing.
    const char* at = std::strstr(line, quoted);
    if (at == nullptr)
        return false;
    // Steps over key, quotes and colon; for "lost": that is 4 + 3 = 7 characters. White space
    // after the colon is left to strtod.
    at += length + 3;
    char* end;
    *value = std::strtod(at, &end);
    // strtod leaves end at its start when it finds no number. It also accepts "inf" and "nan",
    // which isfinite turns away.
    return end != at && std::isfinite(*value);
}

// A count: a whole number from 0 to most.
static bool count_of(const char* line, const char* key, double most, double* value)
{
    // number_of comes first because it may return before setting *value.
    return number_of(line, key, value) && *value >= 0.0 && *value <= most &&
           *value == std::floor(*value);
}

// A count no session comes near: the flows of a run (1024 at the most) add
// up well within a signed 64-bit count.
static const double MOST_COUNT = 9.0e15;
// The largest 32-bit unsigned value, which a double holds exactly, so the cast after the check
// cannot overflow.
static const double MOST_MS = 4294967295.0;
static const double MOST_SESSION = 4294967295.0;
// A rate or a jitter no link comes near, so that every line written fits.
static const double MOST_FIGURE = 1.0e15;

// A figure: a number from 0 to MOST_FIGURE.
static bool figure_of(const char* line, const char* key, double* value)
{
    return number_of(line, key, value) && *value >= 0.0 && *value <= MOST_FIGURE;
}

bool control_ready_decode(const char* line, std::uint32_t session)
{
    double number;
    // The event is matched as literal text, so a space after its colon makes this false, while one
    // before the session number does no harm.
    return std::strstr(line, "\"event\":\"ready\"") != nullptr &&
           count_of(line, "session", MOST_SESSION, &number) && number == session;
}

void control_summary_line(const SessionSummary& summary, char line[CONTROL_LINE_BYTES])
{
    // The second part is written at line + length, over the first part's NUL. snprintf returns the
    // length the text needed, not what it stored, so the first part has to fit in
    // CONTROL_LINE_BYTES for that offset to hold.
    int length = std::snprintf(line, CONTROL_LINE_BYTES,
                               "{\"event\":\"summary\",\"session\":%" PRIu32 ",\"bytes\":%" PRId64
                               ",\"elapsed_ms\":%" PRIu32 ",\"peak_bytes_per_second\":%.0f"
                               ",\"datagrams\":%" PRId64,
                               summary.session, summary.bytes, summary.elapsed_ms,
                               summary.peak_bytes_per_second, summary.datagrams);
    if (summary.receiving)
        std::snprintf(line + length, static_cast<std::size_t>(CONTROL_LINE_BYTES - length),
                      ",\"expected\":%" PRId64 ",\"lost\":%" PRId64 ",\"out_of_order\":%" PRId64
                      ",\"duplicates\":%" PRId64 ",\"jitter_ms\":%.3f,\"stray\":%" PRId64 "}\n",
                      summary.expected, summary.lost, summary.out_of_order, summary.duplicates,
                      summary.jitter_ms, summary.stray);
    else
        std::snprintf(line + length, static_cast<std::size_t>(CONTROL_LINE_BYTES - length), "}\n");
}

bool control_summary_decode(const char* line, bool receiving, SessionSummary* summary)
{
    double session, bytes, elapsed_ms, peak = 0.0, datagrams;
    // Clears the receiving end's fields too, so that a sender's summary shows them as 0.
    std::memset(summary, 0, sizeof *summary);
    summary->receiving = receiving;
    if (!count_of(line, "session", MOST_SESSION, &session) ||
        !count_of(line, "bytes", MOST_COUNT, &bytes) ||
        !count_of(line, "elapsed_ms", MOST_MS, &elapsed_ms) ||
        !count_of(line, "datagrams", MOST_COUNT, &datagrams))
        return false;
    // A sender's line may leave its peak out; one it gives is held to its range.
    bool has_peak = std::strstr(line, "\"peak_bytes_per_second\":") != nullptr;
    // Without a peak this check is skipped and peak keeps its 0.0. A peak that is present but
    // malformed or out of range fails the whole line.
    if (has_peak && !figure_of(line, "peak_bytes_per_second", &peak))
        return false;
    summary->session = static_cast<std::uint32_t>(session);
    // Counts up to 9e15 stay below 2^53 (about 9.007e15), where a double still holds every whole
    // number exactly.
    summary->bytes = static_cast<std::int64_t>(bytes);
    summary->elapsed_ms = static_cast<std::uint32_t>(elapsed_ms);
    summary->datagrams = static_cast<std::int64_t>(datagrams);
    summary->peak_bytes_per_second = peak;
    if (!receiving)
        return true;
    double expected, lost, out_of_order, duplicates, jitter, stray;
    // A receiving end has to give its peak. The shared fields are already stored here, so a false
    // return leaves *summary partly filled.
    if (!has_peak || !count_of(line, "expected", MOST_COUNT, &expected) ||
        !count_of(line, "lost", MOST_COUNT, &lost) ||
        !count_of(line, "out_of_order", MOST_COUNT, &out_of_order) ||
        !count_of(line, "duplicates", MOST_COUNT, &duplicates) ||
        !figure_of(line, "jitter_ms", &jitter) ||
        !count_of(line, "stray", MOST_COUNT, &stray))
        return false;
    summary->expected = static_cast<std::int64_t>(expected);
    summary->lost = static_cast<std::int64_t>(lost);
    summary->out_of_order = static_cast<std::int64_t>(out_of_order);
    summary->duplicates = static_cast<std::int64_t>(duplicates);
    summary->jitter_ms = jitter;
    summary->stray = static_cast<std::int64_t>(stray);
    return true;
}
