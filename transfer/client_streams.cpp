#include "transfer/client_streams.h"

#include "app/settings.h"
#include "meter/meter.h"
#include "meter/report.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "transfer/client_connect.h"
#include "transfer/closing_formats.h"
#include "transfer/receiving.h"
#include "transfer/sending.h"
#include "transfer/streams.h"
#include "transfer/transfer_error.h"

#include <cstdio>

// The run as its streams connect and end, under the pool's lock.
namespace {
struct Run {
    bool all_connected;
    int streams_ended;
    std::int64_t total_bytes;
    MeasureStart start;            // the first stream's
    std::uint32_t longest_ms;      // from its start to the last stream's end
    OptionalFigure retransmits;    // the streams' totals, added
};

// What the connecting thread needs of the first connection.
struct Connecting {
    NetAddress address;
    char address_text[NET_ADDRESS_TEXT_SIZE];
};
}  // namespace

static Run run;
static Connecting connecting;

static bool all_ended()
{
    return run.all_connected && run.streams_ended == settings.connections;
}

// The stream's transfer; *end_ms is where its measured time ends.
static std::int64_t transfer(Stream* stream, std::uint32_t* end_ms)
{
    StreamCount count = {&stream->bytes, &stream->stop, stream->start.start_ms,
                         stream->duration_ms};
    if (!stream->sending) {
        // One word for the run, from its first stream.
        if (stream->number == 1 && client_nothing_within(stream->sock, client_hint_ms())) {
            pool_lock();
            report->hint(NOTHING_RECEIVED_HINT);
            pool_unlock();
        }
        ReceiveResult received =
            receive_pieces(stream->sock, stream->buffer, settings.piece_bytes, &count);
        if (received.failed)
            exit_on_call_failure(received.failure);
        *end_ms = tick_ms();
        return received.total_bytes;
    }
    // An untimed send blocks in the system, under its time limit, and the
    // only end besides success is a failure; a timed one ends at its time.
    SendPlan plan = {stream->buffer, settings.piece_bytes, stream->budget, stream->duration_ms,
                     false};
    SendResult sent = send_pieces(stream->sock, plan, &count);
    if (sent.end == TRANSFER_FAILED)
        exit_on_call_failure(sent.failure);
    std::uint32_t last_send_ms = tick_ms();
    CallFailure failure;
    TransferEnd close =
        end_sending(stream->sock, stream->buffer, settings.piece_bytes, true, &failure);
    if (close == TRANSFER_FAILED)
        exit_on_call_failure(failure);
    *end_ms = close == TRANSFER_COMPLETE ? tick_ms() : last_send_ms;
    return sent.total_bytes;
}

// A stream's thread: the transfer, then its part of the run.
static void client_stream(void* argument)
{
    Stream* stream = static_cast<Stream*>(argument);
    stream_begin_on_thread(stream);
    std::uint32_t end_ms;
    std::int64_t total_bytes = transfer(stream, &end_ms);
    // The ending was ours: close as gracefully as the system does.
    net_set_reset_on_close(stream->sock, false);
    OptionalFigure retransmits;
    pool_lock();
    pool_remove(stream, &retransmits);
    pool_unlock();
    net_closesocket(stream->sock);

    Summary summary =
        stream_summary(stream, total_bytes, end_ms, CLIENT_CLOSING_FORMAT, retransmits);
    summary.end_ms = &end_ms;
    // Freed before the stream counts as ended: the run may end right after.
    stream_free(stream);
    pool_lock();
    report->stream_summary(summary);
    run.total_bytes += total_bytes;
    if (end_ms - run.start.start_ms > run.longest_ms)
        run.longest_ms = end_ms - run.start.start_ms;
    run.retransmits.known = run.retransmits.known && retransmits.known;
    run.retransmits.value += retransmits.value;
    ++run.streams_ended;
    pool_changed();
    pool_unlock();
}

// Starts the thread of stream number, connected on sock; its time runs from
// now. A failure is fatal: the streams already running are reset as the
// process ends.
static void start_stream(NetSocket sock, int number)
{
    Stream* stream = stream_create(sock, !settings.reverse, number);
    if (stream == nullptr)
        exit_on_error("allocate", NO_ERROR_CODE, "ERROR: Failed to allocate a buffer of %d bytes.\n",
                      settings.piece_bytes);
    SendBounds bounds = send_bounds(settings.megabytes, settings.seconds);
    stream->budget =
        bounds.duration_ms > 0 ? NO_BUDGET : share_of(bounds.budget, number, settings.connections);
    stream->duration_ms = settings.reverse ? client_receive_ms() : bounds.duration_ms;
    // Under the lock the new thread's messages wait for its connected line.
    pool_lock();
    if (!thread_start(client_stream, stream))
        exit_on_error("thread", NO_ERROR_CODE, "\nERROR: Failed to start a thread.\n");
    report->client_connected(connecting.address_text, settings.tcp_port, number);
    pool_add(stream);
    if (number == 1)
        run.start = stream->start;
    pool_unlock();
}

// The connecting thread: each further stream connects while those before it
// already send, so that a server of one connection at a time serves them in
// turn, and the sampler keeps every stream's time meanwhile.
static void connect_the_rest(void*)
{
    for (int number = 2; number <= settings.connections; ++number) {
        NetSocket sock = client_socket(connecting.address.is_ipv6);
        if (client_connect(sock, connecting.address, number) == NET_SOCKET_ERROR)
            exit_on_socket_error("connect", "\nERROR: Failed to connect() socket %d).\n");
        start_stream(sock, number);
    }
    pool_lock();
    report->client_all_connected();
    run.all_connected = true;
    pool_report_from_now();
    pool_changed();
    pool_unlock();
}

void run_client_streams(NetSocket sock, const NetAddress& address, const char* address_text)
{
    run.retransmits.known = true;
    connecting.address = address;
    std::snprintf(connecting.address_text, sizeof connecting.address_text, "%s", address_text);
    start_stream(sock, 1);
    if (!thread_start(connect_the_rest, nullptr))
        exit_on_error("thread", NO_ERROR_CODE, "\nERROR: Failed to start a thread.\n");
    pool_run_sampler(all_ended);

    Summary summary = summary_since(run.start, run.total_bytes, run.longest_ms, pool_peak_cps(),
                                    CLIENT_CLOSING_FORMAT);
    summary.connection = 0;
    summary.connections = settings.connections;
    summary.retransmits = run.retransmits;
    std::uint32_t end_ms = run.start.start_ms + run.longest_ms;
    summary.end_ms = &end_ms;
    pool_lock();
    report->summary(summary);
    pool_unlock();
    if (settings.reverse)
        client_exit_if_nothing_received(run.total_bytes);
}
