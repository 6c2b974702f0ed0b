// How a connection opens, as the server reads its first bytes: a plain
// client's data, counted to the byte, or a hello asking for a transfer.
#pragma once

#include "platform/net.h"
#include "wire/hello.h"
#include "run/failure.h"

#include <cstdint>

struct Opening {
    HelloVerdict verdict;      // NONE: no hello; VALID: a request in hello; BAD
    Hello hello;
    std::int64_t data_bytes;   // read and not a hello: the client's data, to be counted
    bool ended;                // the client closed, or a receive failed (failed), meanwhile
    bool failed;
    CallFailure failure;
};

// A receiving server's first receive, into buffer (piece_bytes), and as many
// more of the hello's length as its first bytes need to be told apart: a
// first byte other than the hello's decides at once.
Opening opening_read(NetSocket sock, char* buffer, int piece_bytes);

// A sending server's look for a hello, for up to HELLO_WAIT_MS: a hello is
// read; nothing leaves the connection as it was; data that is no hello is
// left unread (verdict NONE, data_bytes 1).
Opening opening_peek(NetSocket sock);
