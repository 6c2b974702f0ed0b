#include "platform/console.h"

#include <cstdarg>
#include <cstdio>

__attribute__((format(printf, 2, 0)))
static void console_write(std::FILE* stream, const char* format, std::va_list args)
{
    std::vfprintf(stream, format, args);
    std::fflush(stream);
}

void console_print(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    console_write(stdout, format, args);
    va_end(args);
}

void console_print_error(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    console_write(stderr, format, args);
    va_end(args);
}
