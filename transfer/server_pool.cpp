#include "transfer/server_pool.h"

#include "app/settings.h"
#include "meter/report.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "transfer/closing_formats.h"
#include "transfer/idle_limit.h"
#include "transfer/listeners.h"
#include "transfer/receiving.h"
#include "transfer/run_record.h"
#include "transfer/sending.h"
#include "transfer/streams.h"

#include <atomic>
#include <cstdio>

// The pause before an accept that failed is tried again (ms).
static const std::uint32_t ACCEPT_RETRY_MS = 100;

// Connections being served, counted by the accept loop as it takes one and
// by a connection's thread right before it closes the socket, so that a
// client that follows right after another's end finds its slot free.
static std::atomic<int> slots_in_use(0);

// Connections announced and not yet summarized, under the pool's lock: at 0
// the server waits for a new one.
static int announced = 0;

// With the lock held: the end of a connection's messages.
static void connection_reported_over()
{
    if (--announced == 0)
        report->server_waiting();
}

namespace {
// How a connection's transfer ended.
struct Served {
    TransferEnd end;
    std::int64_t total_bytes;
    CallFailure failure;
    std::uint32_t last_send_ms;  // for a sending server whose client did not close
};
}  // namespace

static Served receive_from(Stream* stream, StreamCount* count)
{
    ReceiveResult received = receive_pieces(stream->sock, stream->buffer, settings.piece_bytes, count);
    Served served = {received.failed ? TRANSFER_FAILED : TRANSFER_COMPLETE, received.total_bytes,
                     received.failure, 0};
    return served;
}

static Served send_to(Stream* stream, StreamCount* count)
{
    // So that a send that would wait can look for data from the client.
    net_set_nonblocking(stream->sock);
    // Killed before its ending, the server resets the connection, and the
    // client reports a failed transfer instead of a short one.
    net_set_reset_on_close(stream->sock, true);
    SendPlan plan = {stream->buffer, settings.piece_bytes, stream->budget, stream->duration_ms,
                     true};
    SendResult sent = send_pieces(stream->sock, plan, count);
    Served served = {sent.end, sent.total_bytes, sent.failure, tick_ms()};
    if (served.end == TRANSFER_COMPLETE)
        served.end = end_sending(stream->sock, stream->buffer, settings.piece_bytes, false,
                                 &served.failure);
    // The ending was ours: close as gracefully as the system does.
    if (served.end == TRANSFER_COMPLETE || served.end == TRANSFER_NOT_CLOSED)
        net_set_reset_on_close(stream->sock, false);
    return served;
}

// A connection's thread: the transfer, then its messages.
static void serve_stream(void* argument)
{
    Stream* stream = static_cast<Stream*>(argument);
    stream_begin_on_thread(stream);
    StreamCount count = {&stream->bytes, &stream->stop, stream->start.start_ms,
                         stream->duration_ms};
    Served served = stream->sending ? send_to(stream, &count) : receive_from(stream, &count);
    OptionalFigure retransmits;
    pool_lock();
    pool_remove(stream, &retransmits);
    pool_unlock();
    slots_in_use.fetch_sub(1);
    net_closesocket(stream->sock);
    std::uint32_t end_ms = served.end == TRANSFER_NOT_CLOSED ? served.last_send_ms : tick_ms();

    pool_lock();
    // Each ends only this client's transfer.
    if (served.end == TRANSFER_FAILED)
        report_call_failure(served.failure);
    else if (served.end == TRANSFER_PEER_SENDING)
        report_error("direction", NO_ERROR_CODE,
                     "\nERROR: The client is sending; start it with -R.\n");
    Summary summary =
        stream_summary(stream, served.total_bytes, end_ms, SERVER_CLOSING_FORMAT, retransmits);
    summary.end_ms = &end_ms;
    summary.peer = stream->peer;
    report->summary(summary);
    connection_reported_over();
    pool_unlock();
    stream_free(stream);
}

// A client over the limit: reset at once, so that it fails at once instead of
// measuring a queue.
static void refuse(NetSocket client, const char* peer_text)
{
    net_set_reset_on_close(client, true);
    net_closesocket(client);
    pool_lock();
    report->server_refused(peer_text, settings.connections);
    pool_unlock();
}

// A connection that could not be served: its lines, and the connection
// closed, with no summary.
static void give_up(NetSocket client, const char* peer_text, int number, bool out_of_memory)
{
    slots_in_use.fetch_sub(1);
    net_closesocket(client);
    pool_lock();
    ++announced;
    report->server_connected(peer_text, number);
    if (out_of_memory)
        report_error("allocate", NO_ERROR_CODE,
                     "\nERROR: Failed to allocate a buffer of %d bytes.\n", settings.piece_bytes);
    else
        report_error("thread", NO_ERROR_CODE, "\nERROR: Failed to start a thread.\n");
    connection_reported_over();
    pool_unlock();
}

static void sampler(void*)
{
    pool_run_sampler(nullptr);
}

// Ends a run of failed accepts: a connection came, or the wait failed anew.
static bool accept_failing = false;

// A failed accept (descriptors, buffers or memory run out, or the system's
// own trouble with a connection in the queue) ends no server of many: its
// line once, then a retry after a pause, so that the loop does not spin on a
// listener that stays readable.
static void retry_after(const CallFailure& failure)
{
    if (!accept_failing) {
        pool_lock();
        report_error(failure.call, failure.code, "\nERROR - %s() failed %d, retrying.\n",
                     failure.call, failure.code);
        pool_unlock();
        accept_failing = true;
    }
    thread_sleep_ms(ACCEPT_RETRY_MS);
}

void run_server_pool()
{
    // The console's writer first: no line, the banner included, waits on
    // the output.
    pool_start(true);
    report->server_starting(run_record(true));
    // A burst of clients is refused by the program, not reset by the
    // system's queue: the largest backlog the system takes.
    Listeners listeners = open_listeners(NET_MAX_BACKLOG);
    if (!thread_start(sampler, nullptr))
        exit_on_error("thread", NO_ERROR_CODE, "ERROR: Failed to start a thread.\n");
    pool_lock();
    report->server_waiting();
    pool_unlock();
    int next_number = 1;
    for (;;) {
        NetAddress peer;
        CallFailure failure;
        NetSocket client = accept_next(listeners, &peer, &failure);
        if (client == NET_INVALID_SOCKET) {
            retry_after(failure);
            continue;
        }
        accept_failing = false;
        char peer_text[NET_ADDRESS_TEXT_SIZE];
        net_address_text(peer, peer_text);
        // The accept loop alone takes slots: none can be taken meanwhile.
        if (slots_in_use.load() >= settings.connections) {
            refuse(client, peer_text);
            continue;
        }
        slots_in_use.fetch_add(1);
        int number = next_number++;
        // A receive or send that times out ends the connection.
        // Not tested: a socket that refuses the limit is served without one.
        net_set_time_limits(client, IDLE_LIMIT_MS);
        Stream* stream = stream_create(client, settings.reverse, number);
        if (stream == nullptr) {
            give_up(client, peer_text, number, true);
            continue;
        }
        std::snprintf(stream->peer, sizeof stream->peer, "%s", peer_text);
        stream->budget = byte_budget(settings.megabytes);
        stream->duration_ms = static_cast<std::uint32_t>(settings.seconds) * 1000u;
        // Under the lock the new thread's messages wait for its connected
        // line, which comes in the order of accepting.
        pool_lock();
        if (!thread_start(serve_stream, stream)) {
            pool_unlock();
            stream_free(stream);
            give_up(client, peer_text, number, false);
            continue;
        }
        ++announced;
        report->server_connected(peer_text, number);
        pool_add(stream);
        pool_unlock();
    }
}
