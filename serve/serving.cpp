#include "serve/serving.h"

#include "app/settings.h"
#include "meter/report.h"
#include "platform/memory.h"
#include "platform/tick.h"

Served serve_sending(NetSocket client, char* buffer, int piece_bytes, const SendResult& sent)
{
    Served served = {sent.end, sent.total_bytes, sent.failure, tick_ms()};
    if (served.end == TRANSFER_COMPLETE)
        served.end = end_sending(client, buffer, piece_bytes, false, &served.failure);
    if (served.end == TRANSFER_COMPLETE)
        served.end_ms = tick_ms();
    // The ending was ours: close as gracefully as the system does.
    if (served.end == TRANSFER_COMPLETE || served.end == TRANSFER_NOT_CLOSED)
        net_set_reset_on_close(client, false);
    return served;
}

char* request_buffer(const Hello& hello, char* own)
{
    if (hello.piece_bytes <= static_cast<std::uint32_t>(settings.piece_bytes))
        return own;
    return page_aligned_alloc(hello.piece_bytes);
}

void request_buffer_free(char* buffer, const char* own)
{
    if (buffer != own)
        page_aligned_free(buffer);
}

void report_served_end(const Served& served)
{
    if (served.end == TRANSFER_FAILED)
        report_call_failure(served.failure);
    else if (served.end == TRANSFER_PEER_SENDING)
        report_error("direction", NO_ERROR_CODE,
                     "\nERROR: The client is sending; start it with -R.\n");
}

void report_bad_request(const char* peer)
{
    report_error("hello", NO_ERROR_CODE, "\nERROR: Bad request from %s.\n", peer);
}

void report_no_buffer(int piece_bytes, const char* peer)
{
    report_error("allocate", NO_ERROR_CODE,
                 "\nERROR: Failed to allocate a buffer of %d bytes for %s.\n", piece_bytes, peer);
}
