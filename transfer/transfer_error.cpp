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
