#include "platform/console.h"

#include "platform/thread.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
// Text waiting for one stream; the next text for the other comes after it.
struct Queued {
    std::FILE* stream;
    std::string text;
};

// The writer and what waits for it, all under lock.
struct Writer {
    ThreadLock* lock;
    ThreadSignal* pending;      // raised when a message is queued, or on the way out
    ThreadSignal* idle;         // raised when the writer has stopped writing for the way out
    // What waits to be written, in the order it came: on one terminal what
    // standard error says of a line (an error's reason) follows that line.
    std::vector<Queued> queued;
    std::size_t out_bytes;      // of what waits, standard output's
    std::size_t err_bytes;      // and standard error's
    bool writing;               // the writer writes a taken part, without the lock
    bool stopping;              // console_stop_writer: end once all is written
    Thread* thread;
    bool exiting;               // console_exit_begin was called...
    std::uint64_t exiting_thread;  // ...by this thread
    unsigned dropped_lines;     // left out since the output last drained
};
}  // namespace

// nullptr: no writer, every message is written at once.
static Writer* writer = nullptr;

static const char* dropped_line = "\n(%u lines left out while the output was blocked.)\n";

void console_set_dropped_line(const char* format)
{
    dropped_line = format;
}

// How a message waits for the writer: dropped first, left out beyond its
// room, or kept longest.
enum Room {
    ROOM_LIVE,
    ROOM_OUTPUT,
    ROOM_KEPT,
};

static unsigned room_of(Room room)
{
    return room == ROOM_LIVE ? LIVE_LINE_ROOM : room == ROOM_OUTPUT ? OUTPUT_ROOM : KEPT_ROOM;
}

// The lines of text, counting a last one without its newline.
static unsigned lines_in(const std::string& text)
{
    unsigned lines = 0;
    for (char c : text)
        lines += c == '\n' ? 1u : 0u;
    return text.empty() || text.back() == '\n' ? lines : lines + 1;
}

// With the lock held: text for stream, after all that waits (its room was
// found by the caller).
static void queue(std::FILE* stream, const std::string& text)
{
    if (!writer->queued.empty() && writer->queued.back().stream == stream)
        writer->queued.back().text += text;
    else
        writer->queued.push_back({stream, text});
    (stream == stdout ? writer->out_bytes : writer->err_bytes) += text.size();
}

// With the lock held: the line that says how many were left out, once.
static void queue_dropped_line()
{
    if (writer->dropped_lines == 0)
        return;
    char line[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(line, sizeof line, dropped_line, writer->dropped_lines);
#pragma GCC diagnostic pop
    queue(stdout, line);
    writer->dropped_lines = 0;
}

static void write_whole(std::FILE* stream, const std::string& text)
{
    if (text.empty())
        return;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

static void write_in_order(const std::vector<Queued>& queued)
{
    for (const Queued& part : queued)
        write_whole(part.stream, part.text);
}

__attribute__((format(printf, 1, 0)))
static std::string formatted(const char* format, std::va_list args)
{
    std::va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    return text;
}

// The process is on its way out on another thread, which writes what waits.
[[noreturn]] static void wait_for_the_end()
{
    for (;;)
        thread_sleep_ms(1000);
}

// With the lock held: whether the calling thread's messages may still come out.
static bool may_print()
{
    return !writer->exiting || writer->exiting_thread == thread_self();
}

__attribute__((format(printf, 3, 0)))
static void console_write(std::FILE* stream, Room room, const char* format, std::va_list args)
{
    if (writer == nullptr) {
        std::vfprintf(stream, format, args);
        std::fflush(stream);
        return;
    }
    std::string text = formatted(format, args);
    thread_lock(writer->lock);
    if (!may_print()) {
        thread_unlock(writer->lock);
        wait_for_the_end();
    }
    std::size_t pending = stream == stdout ? writer->out_bytes : writer->err_bytes;
    if (pending == 0 || pending + text.size() <= room_of(room) ||
        (room == ROOM_LIVE && pending < LIVE_LINE_ROOM)) {
        queue(stream, text);
        thread_signal_raise(writer->pending);
    } else if (room != ROOM_LIVE) {
        writer->dropped_lines += lines_in(text);
    }
    thread_unlock(writer->lock);
}

void console_print(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    console_write(stdout, ROOM_OUTPUT, format, args);
    va_end(args);
}

void console_print_error(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    console_write(stderr, ROOM_OUTPUT, format, args);
    va_end(args);
}

void console_print_kept(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    console_write(stdout, ROOM_KEPT, format, args);
    va_end(args);
}

void console_print_live(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    console_write(stdout, ROOM_LIVE, format, args);
    va_end(args);
}

// The writer's thread: takes all that waits and writes it without the lock.
static void write_queued(void*)
{
    thread_lock(writer->lock);
    for (;;) {
        if (writer->exiting) {
            thread_signal_raise(writer->idle);
            thread_signal_wait(writer->pending, writer->lock, THREAD_WAIT_FOREVER);
            continue;
        }
        if (writer->queued.empty()) {
            // The output has drained: what was left out, in a line.
            if (writer->dropped_lines > 0) {
                queue_dropped_line();
                continue;
            }
            if (writer->stopping)
                break;
            thread_signal_wait(writer->pending, writer->lock, THREAD_WAIT_FOREVER);
            continue;
        }
        std::vector<Queued> taken;
        taken.swap(writer->queued);
        writer->out_bytes = 0;
        writer->err_bytes = 0;
        writer->writing = true;
        thread_unlock(writer->lock);
        write_in_order(taken);
        thread_lock(writer->lock);
        writer->writing = false;
    }
    thread_unlock(writer->lock);
}

bool console_start_writer()
{
    if (writer != nullptr)
        return true;
    Writer* starting = new Writer();
    starting->lock = thread_lock_create();
    starting->pending = thread_signal_create();
    starting->idle = thread_signal_create();
    if (starting->lock == nullptr || starting->pending == nullptr || starting->idle == nullptr)
        return false;
    writer = starting;
    writer->thread = thread_start_joinable(write_queued, nullptr);
    if (writer->thread == nullptr) {
        writer = nullptr;
        return false;
    }
    return true;
}

void console_stop_writer()
{
    if (writer == nullptr)
        return;
    thread_lock(writer->lock);
    writer->stopping = true;
    thread_signal_raise(writer->pending);
    thread_unlock(writer->lock);
    thread_join(writer->thread);
    thread_lock_free(writer->lock);
    thread_signal_free(writer->pending);
    thread_signal_free(writer->idle);
    delete writer;
    writer = nullptr;
}

void console_exit_begin()
{
    if (writer == nullptr)
        return;
    thread_lock(writer->lock);
    if (!may_print()) {
        thread_unlock(writer->lock);
        wait_for_the_end();
    }
    writer->exiting = true;
    writer->exiting_thread = thread_self();
    thread_unlock(writer->lock);
}

void console_exit(int status)
{
    if (writer == nullptr)
        std::exit(status);
    console_exit_begin();
    thread_lock(writer->lock);
    thread_signal_raise(writer->pending);
    while (writer->writing)
        thread_signal_wait(writer->idle, writer->lock, THREAD_WAIT_FOREVER);
    queue_dropped_line();
    write_in_order(writer->queued);
    // exit() would run the atexit handlers while other threads still send.
    thread_end_process(status);
}
