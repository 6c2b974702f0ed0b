// How many latency probes a server answers: at most PROBE_ANSWERS_PER_ADDRESS
// a second to one address and PROBE_ANSWERS_IN_ALL in all, so that nobody
// can make a server a source of a flood. Token buckets over a tick the
// caller reads, so that a test can drive them.
#pragma once

#include "platform/net.h"

#include <cstdint>

const std::uint32_t PROBE_ANSWERS_PER_ADDRESS = 200;  // a second
const std::uint32_t PROBE_ANSWERS_IN_ALL = 2000;      // a second
// Addresses followed at once; one more takes the place of the longest idle.
const int PROBE_LIMIT_SLOTS = 1024;

struct ProbeBucket {
    bool used;
    NetAddress address;
    std::uint32_t tokens_milli;  // answers it may still give, in thousandths
    std::uint32_t last_ms;       // the tick of its last refill
};

struct ProbeLimits {
    ProbeBucket all;
    ProbeBucket slots[PROBE_LIMIT_SLOTS];
};

// Limits with every bucket full at now_ms.
void probe_limits_start(ProbeLimits* limits, std::uint32_t now_ms);

// Whether a probe from address at now_ms is answered; takes its token when it is.
bool probe_limits_admit(ProbeLimits* limits, const NetAddress& address, std::uint32_t now_ms);
