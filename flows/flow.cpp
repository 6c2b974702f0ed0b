/*
 * Builds a flow's record, hands out its counter and turns its totals into a summary. A new flow
 * has no measurement start yet: pool_add sets it, so flow_count and flow_summary come after that.
 * CPU time is the difference from what flow_begin_on_thread noted on the same thread.
 */
#include "flows/flow.h"

#include "platform/cpu_time.h"
#include "platform/memory.h"

#include <new>

Flow* flow_create(NetSocket sock, bool sending, int number, int piece_bytes)
{
    // The parentheses zero the record, so counters, stop flag and pointers start at 0.
    Flow* stream = new (std::nothrow) Flow();
    if (stream == nullptr)
        return nullptr;
    stream->buffer = page_aligned_alloc(static_cast<std::size_t>(piece_bytes));
    if (stream->buffer == nullptr) {
        delete stream;
        return nullptr;
    }
    stream->buffer_bytes = piece_bytes;
    stream->number = number;
    stream->sock = sock;
    stream->sending = sending;
    stream->data_on_sock = true;
    return stream;
}

void flow_free(Flow* stream)
{
    page_aligned_free(stream->buffer);
    delete stream;
}

FlowCount flow_count(Flow* stream)
{
    // Points into the flow itself, which must outlive the count.
    FlowCount count = {&stream->bytes, &stream->stop, stream->start.start_ms,
                         stream->duration_ms};
    return count;
}

bool flow_resize_receive_buffer(Flow* stream, int bytes)
{
    // Freed before the new one is had: the old contents are lost, even on failure.
    page_aligned_free(stream->buffer);
    stream->buffer = receive_buffer_alloc(static_cast<std::size_t>(bytes));
    stream->buffer_bytes = bytes;
    return stream->buffer != nullptr;
}

Summary flow_summary(const Flow* stream, std::int64_t total_bytes, std::uint32_t end_ms,
                       const char* closing_format, OptionalFigure retransmits)
{
    // Unsigned ticks survive a wrap: start 4294967290 and end 10 give 16 ms.
    Summary summary = summary_since(stream->start, total_bytes, end_ms - stream->start.start_ms,
                                    stream->peak_cps, closing_format);
    summary.connection = stream->number;
    summary.label = stream->label;
    summary.retransmits = retransmits;
    // Read once the flow is out of the pool: the sampler reads it no more.
    summary.round_trips = stream->tcp.round_trips;
    summary_leave_out(&summary, stream->omission);
    flow_thread_cpu(stream, &summary);
    return summary;
}

void flow_thread_cpu(const Flow* stream, Summary* summary)
{
    double user_s, system_s;
    thread_cpu_seconds(&user_s, &system_s);
    summary->cpu_user_s = user_s - stream->thread_cpu_user_s;
    summary->cpu_system_s = system_s - stream->thread_cpu_system_s;
}

