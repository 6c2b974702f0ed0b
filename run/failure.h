// Socket failures of both modes, and what a run that failed returns: code
// below app/ reports or returns them; app/ alone ends the process.
#pragma once

#include <string>

// A socket call that failed: its name, as error lines show it ("send",
// "recv", "poll"...), and its socket_error_code.
struct CallFailure {
    const char* call;
    int code;
};

// The failure of call, which has just failed: its code is read before
// anything else can change it.
CallFailure call_failed(const char* call);

// Reports "\nERROR - call() failed code.\n", the line of any failed send,
// receive or wait.
void report_call_failure(const CallFailure& failure);

// How a run, or a step of it, came out: done, or failed with the error line
// that ends the process (status -1) once it is back in app/.
struct RunOutcome {
    bool failed;
    const char* call;      // the failed call's name, as JSON's "call" gives it
    int code;              // its socket_error_code, or NO_ERROR_CODE
    std::string message;   // the whole error line, as the text form prints it
};

RunOutcome run_done();

// A failure with the line format makes (code shown as the system's words
// on standard error, unless it is NO_ERROR_CODE or 0).
RunOutcome run_failed(const char* call, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The line of a failed send, receive or wait.
RunOutcome run_call_failed(const CallFailure& failure);

// The socket_error_code of the call that just failed, read before anything
// else can change it, as the format's one number.
RunOutcome run_socket_failed(const char* call, const char* format);

// Reports a failed outcome and ends the process with status -1; a done one
// with status. Every end of the process goes here: with threads running, no
// other thread's message follows the line, and no destructor runs under them.
[[noreturn]] void run_exit(const RunOutcome& outcome, int status);
