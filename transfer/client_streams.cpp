#include "transfer/client_streams.h"

#include "app/settings.h"
#include "meter/meter.h"
#include "meter/report.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "transfer/client.h"
#include "transfer/client_connect.h"
#include "transfer/closing_formats.h"
#include "transfer/receiving.h"
#include "transfer/sending.h"
#include "transfer/streams.h"

// The run as its streams end, under the pool's lock.
namespace {
struct Run {
    int streams_ended;
    std::int64_t total_bytes;
    MeasureStart start;            // the first stream's
    std::uint32_t longest_ms;      // from its start to the last stream's end
    OptionalFigure retransmits;    // the streams' totals, added
};
}  // namespace

static Run run;

static bool all_ended()
{
    return run.streams_ended == settings.connections;
}

// The stream's transfer; *end_ms is where its measured time ends.
static std::int64_t transfer(Stream* stream, std::uint32_t* end_ms)
{
    StreamCount count = {&stream->bytes, &stream->stop};
    if (!stream->sending) {
        // One word for the run, from its first stream.
        if (stream->number == 1 && client_nothing_within(stream->sock, FIRST_BYTE_HINT_MS)) {
            pool_lock();
            report->hint(NOTHING_RECEIVED_HINT);
            pool_unlock();
        }
        ReceiveResult received = receive_pieces(stream->sock, stream->buffer,
                                                settings.piece_bytes, stream->duration_ms > 0,
                                                &count);
        if (received.failed)
            pool_exit_on_call_failure(received.failure);
        *end_ms = tick_ms();
        return received.total_bytes;
    }
    // The socket blocks: a send waits in the system, under its time limit,
    // and the only end besides success is a failure.
    SendPlan plan = {stream->buffer, settings.piece_bytes, stream->budget, stream->duration_ms};
    SendResult sent = send_pieces(stream->sock, plan, &count);
    if (sent.end == TRANSFER_FAILED)
        pool_exit_on_call_failure(sent.failure);
    std::uint32_t last_send_ms = tick_ms();
    CallFailure failure;
    TransferEnd close =
        end_sending(stream->sock, stream->buffer, settings.piece_bytes, true, &failure);
    if (close == TRANSFER_FAILED)
        pool_exit_on_call_failure(failure);
    *end_ms = close == TRANSFER_COMPLETE ? tick_ms() : last_send_ms;
    return sent.total_bytes;
}

// A stream's thread: the transfer, then its part of the run.
static void client_stream(void* argument)
{
    Stream* stream = static_cast<Stream*>(argument);
    std::uint32_t end_ms;
    std::int64_t total_bytes = transfer(stream, &end_ms);
    // The ending was ours: close as gracefully as the system does.
    net_set_reset_on_close(stream->sock, false);
    OptionalFigure retransmits;
    pool_lock();
    pool_remove(stream, &retransmits);
    pool_unlock();
    net_closesocket(stream->sock);

    pool_lock();
    Summary summary =
        stream_summary(stream, total_bytes, end_ms, CLIENT_CLOSING_FORMAT, retransmits);
    summary.end_ms = &end_ms;
    report->stream_summary(summary);
    run.total_bytes += total_bytes;
    if (end_ms - run.start.start_ms > run.longest_ms)
        run.longest_ms = end_ms - run.start.start_ms;
    run.retransmits.known = run.retransmits.known && retransmits.known;
    run.retransmits.value += retransmits.value;
    ++run.streams_ended;
    pool_changed();
    pool_unlock();
    stream_free(stream);
}

// With the pool's lock held, as every failure of a run of many.
[[noreturn]] static void exit_on_error(const char* call, const char* format, int code)
{
    pool_lock();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    report_error(call, code, format, code);
#pragma GCC diagnostic pop
    pool_exit();
}

// The stream's share of the budget: the remainder goes one byte each to the
// first streams, so that the shares add up to the budget exactly.
static std::uint64_t share_of(std::uint64_t budget, int number, int streams)
{
    std::uint64_t count = static_cast<std::uint64_t>(streams);
    return budget / count + (static_cast<std::uint64_t>(number) <= budget % count ? 1 : 0);
}

// Connects stream number and starts its thread. A failure is fatal: the
// streams already running are reset as the process ends.
static void start_stream(NetSocket sock, const NetAddress& address, const char* address_text,
                         int number)
{
    if (client_connect(sock, address) == NET_SOCKET_ERROR)
        exit_on_error("connect", "\nERROR: Failed to connect() socket %d).\n",
                      socket_error_code());
    Stream* stream = stream_create(sock, !settings.reverse, number);
    if (stream == nullptr)
        exit_on_error("allocate", "ERROR: Failed to allocate a buffer of %d bytes.\n",
                      settings.piece_bytes);
    stream->budget = share_of(byte_budget(settings.megabytes), number, settings.connections);
    stream->duration_ms = static_cast<std::uint32_t>(settings.seconds) * 1000u;
    // Under the lock the new thread's messages wait for its connected line.
    pool_lock();
    if (!thread_start(client_stream, stream)) {
        report_error("thread", NO_ERROR_CODE, "\nERROR: Failed to start a thread.\n");
        pool_exit();
    }
    report->client_connected(address_text, settings.tcp_port, number);
    pool_add(stream);
    if (number == 1)
        run.start = stream->start;
    pool_unlock();
}

void run_client_streams(NetSocket sock, const NetAddress& address, const char* address_text)
{
    run.retransmits.known = true;
    start_stream(sock, address, address_text, 1);
    // Each further stream connects while those before it already send, so
    // that a server of one connection at a time serves them in turn.
    for (int number = 2; number <= settings.connections; ++number)
        start_stream(client_socket(address.is_ipv6), address, address_text, number);
    pool_lock();
    report->client_all_connected();
    pool_unlock();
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
}
