#include "transfer/transfer_error.h"

#include "meter/report.h"
#include "platform/net.h"

#include <cstdlib>

void exit_on_socket_error(const char* call, const char* format)
{
    int code = socket_error_code();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    report_error(call, code, format, code);
#pragma GCC diagnostic pop
    std::exit(-1);
}

void exit_on_wait_error()
{
    int code = socket_error_code();
    report_error(NET_WAIT_CALL, code, "\nERROR - %s() failed %d.\n", NET_WAIT_CALL, code);
    std::exit(-1);
}
