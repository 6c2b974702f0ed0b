/*
 * Turns a failed call into either a line reported at once or a RunOutcome that carries the same
 * line up to run_exit. The outcome builders meet in failed_list, which formats the text while the
 * arguments are still valid, so that only run_exit has to print it.
 */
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

RunOutcome run_done()
{
    RunOutcome outcome = {false, "", NO_ERROR_CODE, std::string()};
    return outcome;
}

__attribute__((format(printf, 3, 0))) static RunOutcome failed_list(const char* call, int code,
                                                                      const char* format,
                                                                      std::va_list args)
{
    // The message is a string of the outcome's own, but call is kept as a bare pointer: it must
    // outlive the outcome, as a literal does.
    RunOutcome outcome = {true, call, code, report_message_list(format, args)};
    return outcome;
}

RunOutcome run_failed(const char* call, int code, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    RunOutcome outcome = failed_list(call, code, format, args);
    va_end(args);
    return outcome;
}

RunOutcome run_call_failed(const CallFailure& failure)
{
    return run_failed(failure.call, failure.code, "\nERROR - %s() failed %d.\n", failure.call,
                      failure.code);
}

RunOutcome run_socket_failed(const char* call, const char* format)
{
    int code = socket_error_code();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The code goes in twice, as the outcome's code and as the format's argument. The compiler
    // cannot check a format that is no literal, so it must hold just one int conversion.
    return run_failed(call, code, format, code);
#pragma GCC diagnostic pop
}

// A done outcome ends at the first console_exit; a failed one ignores status.
void run_exit(const RunOutcome& outcome, int status)
{
    if (!outcome.failed)
        console_exit(status);
    console_exit_begin();
    report->error(outcome.call, outcome.code, outcome.message.c_str());
    // Code 0 is no error of the system's (a name that gives no address):
    // it has no words.
    if (outcome.code != NO_ERROR_CODE && outcome.code != 0) {
        char reason[NET_ERROR_TEXT_SIZE];
        net_error_text(outcome.code, reason);
        report->reason(reason);
    }
    console_exit(-1);
}
