// Fatal socket failures of both modes.
#pragma once

// Reports the line format with the socket_error_code of the call that just
// failed, read before anything else can change it, as an error of call (the
// failed call's name, such as "connect"), and ends the process with status -1.
[[noreturn]] void exit_on_socket_error(const char* call, const char* format);

// The same for a failed wait on sockets, named as the system's call.
[[noreturn]] void exit_on_wait_error();
