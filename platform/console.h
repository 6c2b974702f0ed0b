// Console output. Every call writes its whole message out before it returns,
// on a terminal, a file or a pipe alike, so that nothing printed is lost when
// the process is broken off with Ctrl-C.
#pragma once

// printf-style, to standard output.
void console_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// printf-style, to standard error.
void console_print_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
