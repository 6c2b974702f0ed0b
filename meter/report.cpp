#include "meter/report.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

const ReportForm* report = &TEXT_REPORT;

void report_error(const char* call, int code, const char* format, ...)
{
    // Measured first: a host name in the line may be of any length.
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::vector<char> message(length > 0 ? static_cast<std::size_t>(length) + 1 : 1, '\0');
    if (length > 0)
        std::vsnprintf(message.data(), message.size(), format, again);
    va_end(again);
    report->error(call, code, message.data());
}
