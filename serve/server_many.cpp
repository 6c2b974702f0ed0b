#include "serve/server_many.h"

#include "app/settings.h"
#include "meter/report.h"
#include "platform/memory.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "move/both_ways.h"
#include "run/closing_formats.h"
#include "move/idle_limit.h"
#include "serve/listeners.h"
#include "move/one_way.h"
#include "serve/opening.h"
#include "move/receiving.h"
#include "run/run_record.h"
#include "move/sending.h"
#include "serve/serving.h"
#include "flows/pool.h"
#include "serve/datagram_session.h"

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

// A flow's summary, under the lock, named by its client where peer_named.
static void report_flow(Flow* stream, std::int64_t total_bytes, std::uint32_t end_ms,
                        OptionalFigure retransmits, bool peer_named)
{
    Summary summary = flow_summary(
        stream, total_bytes, end_ms, closing_format_of(stream->direction, SERVER_CLOSING_FORMAT),
        retransmits);
    summary.direction = stream->direction;
    summary.end_ms = &end_ms;
    summary.peer = peer_named ? stream->peer : nullptr;
    report->summary(summary);
}

bool serve_both_ways(Flow* receiving, const Opening& opening, bool peer_named,
                     void (*closing)())
{
    NetSocket sock = receiving->sock;
    // Sent in the client's pieces, so that neither way starves the other.
    int piece_bytes = static_cast<int>(opening.hello.piece_bytes);
    Flow* sending = flow_create(sock, true, receiving->number, settings.piece_bytes);
    if (sending != nullptr && piece_bytes > settings.piece_bytes) {
        page_aligned_free(sending->buffer);
        sending->buffer = page_aligned_alloc(opening.hello.piece_bytes);
        sending->buffer_bytes = piece_bytes;
    }
    if (sending == nullptr || sending->buffer == nullptr ||
        !flow_resize_receive_buffer(receiving, both_ways_receive_bytes(piece_bytes))) {
        if (sending != nullptr)
            flow_free(sending);
        int asked_bytes = receiving->buffer == nullptr ? receiving->buffer_bytes : piece_bytes;
        pool_lock();
        report_no_buffer(asked_bytes, receiving->peer);
        pool_unlock();
        return false;
    }
    std::snprintf(sending->peer, sizeof sending->peer, "%s", receiving->peer);
    // The server sends until the client ends its side, within its own -m
    // and -t where its command line gave them.
    sending->budget = settings.megabytes_given ? byte_budget(settings.megabytes) : NO_BUDGET;
    sending->duration_ms =
        settings.seconds_given ? static_cast<std::uint32_t>(settings.seconds) * 1000u : 0;
    sending->direction = FLOW_SEND;
    flow_begin_on_thread(sending);
    pool_lock();
    // The sampler reads them: under the lock. The receiving ends with the
    // client's end, whatever the server's own -t.
    receiving->direction = FLOW_RECEIVE;
    receiving->duration_ms = 0;
    pool_both_ways();
    pool_restart(receiving, false);
    pool_add(sending);
    pool_unlock();

    // Killed before its ending, the server resets the connection.
    net_set_reset_on_close(sock, true);
    BothWays flows = {sock,
                      send_plan(sending->buffer, piece_bytes, {sending->budget, 0},
                                run_config.zero_copy),
                      flow_count(sending), receiving->buffer, receiving->buffer_bytes,
                      flow_count(receiving)};
    BothWaysResult moved = move_both_ways(&flows, true, opening.data_bytes);
    if (!moved.failed)
        net_set_reset_on_close(sock, false);
    OptionalFigure sent_retransmits;
    OptionalFigure received_retransmits;
    pool_lock();
    pool_remove(sending, &sent_retransmits);
    pool_remove(receiving, &received_retransmits);
    pool_unlock();
    if (closing != nullptr)
        closing();
    net_closesocket(sock);
    std::uint32_t failed_ms = tick_ms();

    pool_lock();
    if (moved.failed)
        report_call_failure(moved.failure);
    report_flow(sending, moved.sent_bytes, moved.failed ? failed_ms : moved.sent_end_ms,
                sent_retransmits, peer_named);
    report_flow(receiving, moved.received_bytes,
                moved.failed ? failed_ms : moved.received_end_ms, received_retransmits,
                peer_named);
    pool_unlock();
    flow_free(sending);
    return true;
}

static void sampler(void*);

void serve_both_ways_alone(NetSocket sock, int number, const char* peer, const Opening& opening)
{
    // The first such client starts what a server of many has from the start.
    static bool pool_started = false;
    if (!pool_started) {
        if (!pool_start(false))
            exit_on_error("thread", NO_ERROR_CODE, "ERROR: Failed to start a thread.\n");
        if (!thread_start(sampler, nullptr))
            exit_on_error("thread", NO_ERROR_CODE, "\nERROR: Failed to start a thread.\n");
        pool_started = true;
    }
    Flow* receiving = flow_create(sock, false, number, settings.piece_bytes);
    if (receiving == nullptr) {
        net_closesocket(sock);
        report_no_buffer(settings.piece_bytes, peer);
        return;
    }
    std::snprintf(receiving->peer, sizeof receiving->peer, "%s", peer);
    flow_begin_on_thread(receiving);
    pool_lock();
    pool_add(receiving);
    pool_unlock();
    if (!serve_both_ways(receiving, opening, false, nullptr)) {
        OptionalFigure retransmits;
        pool_lock();
        pool_remove(receiving, &retransmits);
        pool_unlock();
        net_closesocket(sock);
    }
    flow_free(receiving);
}

// How a connection's transfer came out.
enum Outcome {
    OUTCOME_REFUSED,    // not served: its error line is reported, no summary follows
    OUTCOME_ONE_WAY,    // one way: its summary follows
    OUTCOME_REPORTED,   // both ways: closed, and both summaries reported
};

static void slot_freed()
{
    slots_in_use.fetch_sub(1);
}

// The transfer a connection's first bytes ask for.
static Outcome transfer(Flow* stream, Served* served)
{
    Opening opening = stream->sending
                          ? open_sending(stream->sock)
                          : open_receiving(stream->sock, stream->buffer, settings.piece_bytes);
    if (opening.verdict == HELLO_BAD) {
        pool_lock();
        report_bad_request(stream->peer);
        pool_unlock();
        return OUTCOME_REFUSED;
    }
    if (opening.verdict == HELLO_VALID && opening.hello.mode == HELLO_UDP) {
        // The session's own reports stand for it: the live line's sum has
        // no part of it.
        OptionalFigure retransmits;
        pool_lock();
        pool_remove(stream, &retransmits);
        pool_unlock();
        serve_udp_session(stream->sock, stream->peer_address, stream->peer, opening.hello,
                          stream->number, true, slot_freed);
        return OUTCOME_REPORTED;
    }
    if (opening.verdict == HELLO_VALID && opening.hello.mode == HELLO_BOTH_WAYS) {
        return serve_both_ways(stream, opening, true, slot_freed) ? OUTCOME_REPORTED
                                                                  : OUTCOME_REFUSED;
    }
    if (opening.verdict == HELLO_NONE && !stream->sending) {
        FlowCount count = flow_count(stream);
        ReceiveResult received =
            server_receive_one_way(stream->sock, stream->buffer, settings.piece_bytes, opening,
                                   &count);
        Served ended = {received.failed ? TRANSFER_FAILED : TRANSFER_COMPLETE,
                        received.total_bytes, received.failure, tick_ms()};
        *served = ended;
        return OUTCOME_ONE_WAY;
    }
    int piece_bytes = settings.piece_bytes;
    char* buffer = stream->buffer;
    if (opening.verdict == HELLO_VALID) {
        piece_bytes = static_cast<int>(opening.hello.piece_bytes);
        if ((buffer = request_buffer(opening.hello, stream->buffer)) == nullptr) {
            pool_lock();
            report_no_buffer(piece_bytes, stream->peer);
            pool_unlock();
            return OUTCOME_REFUSED;
        }
        // Its measurement begins again, as a sending one, of what was asked.
        SendBounds bounds = request_bounds(opening.hello);
        pool_lock();
        stream->budget = bounds.budget;
        stream->duration_ms = bounds.duration_ms;
        pool_restart(stream, true);
        pool_unlock();
    }
    FlowCount count = flow_count(stream);
    *served = server_send_one_way(
        stream->sock, buffer,
        send_plan(buffer, piece_bytes, {stream->budget, 0}, run_config.zero_copy), &count);
    request_buffer_free(buffer, stream->buffer);
    return OUTCOME_ONE_WAY;
}

// A connection's thread: the transfer, then its messages.
static void serve_stream(void* argument)
{
    Flow* stream = static_cast<Flow*>(argument);
    flow_begin_on_thread(stream);
    Served served;
    Outcome outcome = transfer(stream, &served);
    OptionalFigure retransmits = UNKNOWN_FIGURE;
    if (outcome != OUTCOME_REPORTED) {
        pool_lock();
        pool_remove(stream, &retransmits);
        pool_unlock();
        slot_freed();
        net_closesocket(stream->sock);
    }
    pool_lock();
    if (outcome == OUTCOME_ONE_WAY) {
        report_served_end(served);
        report_flow(stream, served.total_bytes, served.end_ms, retransmits, true);
    }
    connection_reported_over();
    pool_unlock();
    flow_free(stream);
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

// True from a failed accept to the next one that takes a connection: its
// line is printed once a run of failures.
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
    if (!pool_start(false))
        exit_on_error("thread", NO_ERROR_CODE, "ERROR: Failed to start a thread.\n");
    report->server_starting(run_record(run_config));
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
        Flow* stream = flow_create(client, settings.reverse, number, settings.piece_bytes);
        if (stream == nullptr) {
            give_up(client, peer_text, number, true);
            continue;
        }
        std::snprintf(stream->peer, sizeof stream->peer, "%s", peer_text);
        stream->peer_address = peer;
        // A receiving server ignores -t: it receives until its client ends.
        SendBounds bounds = send_bounds(run_config.amount_bytes, run_config.duration_ms);
        stream->budget = bounds.budget;
        stream->duration_ms = settings.reverse ? bounds.duration_ms : 0;
        // Under the lock the new thread's messages wait for its connected
        // line, which comes in the order of accepting.
        pool_lock();
        if (!thread_start(serve_stream, stream)) {
            pool_unlock();
            flow_free(stream);
            give_up(client, peer_text, number, false);
            continue;
        }
        ++announced;
        report->server_connected(peer_text, number);
        pool_add(stream);
        pool_unlock();
    }
}
