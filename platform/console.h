// Console output. Every call writes its whole message out before it returns,
// on a terminal, a file or a pipe alike, so that nothing printed is lost when
// the process is broken off with Ctrl-C; once a run has threads, a writer
// thread of the console's own does the writing, so that an output nobody
// reads stalls only the output.
#pragma once

// printf-style, to standard output.
void console_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// printf-style, to standard error.
void console_print_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A live line, redrawn or followed by the next: as console_print, but with
// the writer behind and LIVE_LINE_ROOM bytes already waiting, dropped.
void console_print_live(const char* format, ...) __attribute__((format(printf, 1, 2)));

// An error line: as console_print, but the last to be left out.
void console_print_kept(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Bytes of a stream that may wait for the writer before live lines are
// dropped, before other messages are left out, and before error lines are:
// an output that nobody reads holds a bounded queue. What is left out is
// counted, and once the output drains one line says how many.
const unsigned LIVE_LINE_ROOM = 65536;
const unsigned OUTPUT_ROOM = 1048576;
const unsigned KEPT_ROOM = OUTPUT_ROOM + 262144;

// The line, to standard output, that says how many lines were left out:
// a printf format with one %u. Set it before the writer starts.
void console_set_dropped_line(const char* format);

// From now on messages go, whole and in order, to a queue that a thread of
// the console's own writes out; a print never waits for the output. Call it
// before a second thread starts. Returns false when the thread could not be
// started (messages are then written at once, as before).
bool console_start_writer();

// Once every other thread has ended: the writer writes out all that waits
// and ends, and messages are written at once again.
void console_stop_writer();

// The one way out of the process. After console_exit_begin only the calling
// thread's messages come out (another thread that prints waits for the end);
// console_exit then writes out everything waiting and ends the process with
// status: through exit() while the console has no writer, else at once,
// without running destructors under live threads. A second thread that
// begins to exit waits for the first's end.
void console_exit_begin();
[[noreturn]] void console_exit(int status);
