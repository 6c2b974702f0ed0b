// Fatal socket failures of both modes.
#pragma once

// Prints format with the socket_error_code of the call that just failed, read
// before anything else can change it, and ends the process with status -1.
[[noreturn]] void exit_on_socket_error(const char* format);
