#include "transfer/transfer_error.h"

#include "platform/console.h"
#include "platform/net.h"

#include <cstdlib>

void exit_on_socket_error(const char* format)
{
    int code = socket_error_code();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    console_print(format, code);
#pragma GCC diagnostic pop
    std::exit(-1);
}
