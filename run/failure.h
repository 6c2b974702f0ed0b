// Socket failures of both modes, and the one way out of the process.
#pragma once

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

// Reports the error line format (with code, unless it is NO_ERROR_CODE, as
// the failed call's meaning on standard error) and ends the process with
// status -1. Every fatal error ends here: with threads running, no other
// thread's message follows the line, and no destructor runs under them.
[[noreturn]] void exit_on_error(const char* call, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The same for the line of a failed send, receive or wait.
[[noreturn]] void exit_on_call_failure(const CallFailure& failure);

// The same with the socket_error_code of the call that just failed, read
// before anything else can change it, as the format's one number; call is the
// failed call's name, such as "connect".
[[noreturn]] void exit_on_socket_error(const char* call, const char* format);

// The same for a failed wait on sockets, named as the system's call.
[[noreturn]] void exit_on_wait_error();
