// Socket failures of both modes.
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

// The same, then ends the process with status -1.
[[noreturn]] void exit_on_call_failure(const CallFailure& failure);

// Reports the line format with the socket_error_code of the call that just
// failed, read before anything else can change it, as an error of call (the
// failed call's name, such as "connect"), and ends the process with status -1.
[[noreturn]] void exit_on_socket_error(const char* call, const char* format);

// The same for a failed wait on sockets, named as the system's call.
[[noreturn]] void exit_on_wait_error();
