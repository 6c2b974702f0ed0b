#include "run/failure.h"

#include "meter/report.h"
#include "platform/console.h"
#include "platform/net.h"

#include <cstdarg>

CallFailure call_failed(const char* call)
{
    CallFailure failure;
    failure.call = call;
    failure.code = socket_error_code();
    return failure;
}

void report_call_failure(const CallFailure& failure)
{
    report_error(failure.call, failure.code, "\nERROR - %s() failed %d.\n", failure.call,
                 failure.code);
}

void exit_on_error(const char* call, int code, const char* format, ...)
{
    console_exit_begin();
    std::va_list args;
    va_start(args, format);
    report_error_list(call, code, format, args);
    va_end(args);
    if (code != NO_ERROR_CODE) {
        char reason[NET_ERROR_TEXT_SIZE];
        net_error_text(code, reason);
        report->reason(reason);
    }
    console_exit(-1);
}

void exit_on_call_failure(const CallFailure& failure)
{
    exit_on_error(failure.call, failure.code, "\nERROR - %s() failed %d.\n", failure.call,
                  failure.code);
}

void exit_on_socket_error(const char* call, const char* format)
{
    int code = socket_error_code();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    exit_on_error(call, code, format, code);
#pragma GCC diagnostic pop
}

void exit_on_wait_error()
{
    exit_on_call_failure(call_failed(NET_WAIT_CALL));
}
