#include "meter/tcp_figures.h"

static OptionalFigure figure(std::int64_t value)
{
    OptionalFigure known = {true, value};
    return known;
}

std::int64_t retransmits_since(std::uint32_t total_before, std::uint32_t total_now)
{
    return total_now >= total_before ? static_cast<std::int64_t>(total_now - total_before) : 0;
}

TcpFigures tcp_interval_figures(const TcpKernelRecord* record, std::uint32_t retransmits_before,
                                bool sending)
{
    TcpFigures figures = UNKNOWN_TCP_FIGURES;
    if (record == nullptr)
        return figures;
    figures.retransmits = figure(retransmits_since(retransmits_before, record->total_retransmits));
    if (sending) {
        figures.rtt_us = figure(record->rtt_us);
        figures.rtt_var_us = figure(record->rtt_var_us);
        figures.cwnd_bytes = figure(static_cast<std::int64_t>(record->send_cwnd) *
                                    static_cast<std::int64_t>(record->send_mss));
    } else if (record->receive_rtt_us != 0) {
        figures.rtt_us = figure(record->receive_rtt_us);
    }
    return figures;
}
