#include "serve/probe_limits.h"

#include <cstring>

// A bucket holds a tenth of a second of its rate: a client that probes
// evenly never meets it, a burst is cut short.
static std::uint32_t capacity_milli(std::uint32_t per_second)
{
    return per_second * 100u;
}

static void refill(ProbeBucket* bucket, std::uint32_t per_second, std::uint32_t now_ms)
{
    std::uint32_t elapsed_ms = now_ms - bucket->last_ms;
    std::uint32_t capacity = capacity_milli(per_second);
    // A bucket idle for longer than it takes to fill is full.
    if (elapsed_ms >= capacity / per_second + 1)
        bucket->tokens_milli = capacity;
    else if (bucket->tokens_milli + elapsed_ms * per_second >= capacity)
        bucket->tokens_milli = capacity;
    else
        bucket->tokens_milli += elapsed_ms * per_second;
    bucket->last_ms = now_ms;
}

static bool same_address(const NetAddress& a, const NetAddress& b)
{
    if (a.is_ipv6 != b.is_ipv6)
        return false;
    return a.is_ipv6 ? std::memcmp(a.ipv6.bytes, b.ipv6.bytes, sizeof a.ipv6.bytes) == 0
                     : a.ipv4 == b.ipv4;
}

static std::uint32_t address_hash(const NetAddress& address)
{
    std::uint32_t hash = 2166136261u;
    const unsigned char* bytes = address.is_ipv6
                                     ? address.ipv6.bytes
                                     : reinterpret_cast<const unsigned char*>(&address.ipv4);
    int length = address.is_ipv6 ? 16 : 4;
    for (int i = 0; i < length; ++i)
        hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

// The address's bucket: its own, else a free one or the longest idle of
// the few it may take, made full.
static ProbeBucket* bucket_of(ProbeLimits* limits, const NetAddress& address, std::uint32_t now_ms)
{
    const int ways = 4;
    std::uint32_t first = address_hash(address) % PROBE_LIMIT_SLOTS;
    ProbeBucket* idlest = nullptr;
    for (int i = 0; i < ways; ++i) {
        ProbeBucket* bucket = &limits->slots[(first + static_cast<std::uint32_t>(i)) %
                                             PROBE_LIMIT_SLOTS];
        if (bucket->used && same_address(bucket->address, address))
            return bucket;
        if (idlest == nullptr || !bucket->used ||
            (idlest->used && now_ms - bucket->last_ms > now_ms - idlest->last_ms))
            idlest = bucket;
    }
    idlest->used = true;
    idlest->address = address;
    idlest->tokens_milli = capacity_milli(PROBE_ANSWERS_PER_ADDRESS);
    idlest->last_ms = now_ms;
    return idlest;
}

void probe_limits_start(ProbeLimits* limits, std::uint32_t now_ms)
{
    std::memset(limits, 0, sizeof *limits);
    limits->all.used = true;
    limits->all.tokens_milli = capacity_milli(PROBE_ANSWERS_IN_ALL);
    limits->all.last_ms = now_ms;
}

bool probe_limits_admit(ProbeLimits* limits, const NetAddress& address, std::uint32_t now_ms)
{
    refill(&limits->all, PROBE_ANSWERS_IN_ALL, now_ms);
    ProbeBucket* bucket = bucket_of(limits, address, now_ms);
    refill(bucket, PROBE_ANSWERS_PER_ADDRESS, now_ms);
    if (limits->all.tokens_milli < 1000 || bucket->tokens_milli < 1000)
        return false;
    limits->all.tokens_milli -= 1000;
    bucket->tokens_milli -= 1000;
    return true;
}
