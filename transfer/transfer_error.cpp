/*
 * Captures a failed socket call's error code, then formats it into the error report and, in the
 * exit functions, ends the process.
 */
#include "transfer/transfer_error.h"

#include "meter/report.h"
#include "platform/net.h"

#include <cstdlib>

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

void exit_on_call_failure(const CallFailure& failure)
{
    report_call_failure(failure);
    std::exit(-1);
}

void exit_on_socket_error(const char* call, const char* format)
{
    int code = socket_error_code();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The code goes in twice, as the error's own field and as the argument of format, which must
    // take one int.
    report_error(call, code, format, code);
#pragma GCC diagnostic pop
    std::exit(-1);
}

void exit_on_wait_error()
{
    exit_on_call_failure(call_failed(NET_WAIT_CALL));
}
