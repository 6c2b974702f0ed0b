/*
 * Turns a printf-style error into one finished string and hands it to the error function of the
 * form that report points to, TEXT_REPORT at first.
 */
#include "meter/report.h"

#include <cstdio>
#include <vector>

const ReportForm* report = &TEXT_REPORT;

std::string report_message_list(const char* format, std::va_list args)
{
    // Measured first: a host name in the line may be of any length.
    std::va_list again;
    // Measuring uses args up, so the second pass needs its own copy.
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    // A failed or empty format leaves one zero byte, an empty string.
    std::vector<char> message(length > 0 ? static_cast<std::size_t>(length) + 1 : 1, '\0');
    if (length > 0)
        std::vsnprintf(message.data(), message.size(), format, again);
    va_end(again);
    return std::string(message.data());
}

void report_error_list(const char* call, int code, const char* format, std::va_list args)
{
    report->error(call, code, report_message_list(format, args).c_str());
}

void report_error(const char* call, int code, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    report_error_list(call, code, format, args);
    va_end(args);
}
