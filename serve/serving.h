// What every server connection shares, one at a time or many: how its
// transfer ended, and the lines that say so.
#pragma once

#include "platform/net.h"
#include "wire/hello.h"
#include "move/sending.h"
#include "run/failure.h"

#include <cstdint>

// How a connection's transfer ended.
struct Served {
    TransferEnd end;
    std::int64_t total_bytes;
    CallFailure failure;
    std::uint32_t end_ms;  // where its measured time ends
};

// After a server's send as sent says: the honest ending (half-close, and
// the wait for the client's close, buffer of piece_bytes at hand) when it
// completed; timed to that close, or to the last send when the client did
// not close in time. The ending that was the server's own puts the close
// back to the system's graceful one.
Served serve_sending(NetSocket client, char* buffer, int piece_bytes, const SendResult& sent);

// The error line of a transfer that failed, or whose client sent to a
// sending server; nothing for one that ended well. Each ends only that
// client's transfer.
void report_served_end(const Served& served);

// The buffer that a request's pieces are sent from: own, of the server's
// own piece size, where they fit in it, else one of their own; nullptr when
// memory ran out. Given back with request_buffer_free.
char* request_buffer(const Hello& hello, char* own);
void request_buffer_free(char* buffer, const char* own);

// "\nERROR: Bad request from %s.\n": a hello the server does not understand.
void report_bad_request(const char* peer);

// A request for pieces larger than memory allows.
void report_no_buffer(int piece_bytes, const char* peer);
