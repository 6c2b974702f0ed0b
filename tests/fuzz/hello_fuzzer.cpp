// Whatever a connection's first bytes are, they are a hello, part of one,
// a bad one or data, never a crash: a first byte other than the magic's is
// data at once, a valid hello says what encodes to the same bytes, and no
// judgement changes as more bytes of it come. A valid hello is admitted
// within the server's own limits, read from the bytes after it: what the
// plan sends never passes the server's -m and -t where given, nor its rate
// the server's -b. Input: the first bytes, then the server's command line.
#include "serve/admission.h"
#include "wire/hello.h"

#include <cstdlib>
#include <cstring>

static void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Reads the next count bytes, big-endian, of what is left; zeros past its end.
static std::uint64_t take(const unsigned char** at, const unsigned char* end, int count)
{
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = value << 8 | (*at < end ? **at : 0u);
        if (*at < end)
            ++*at;
    }
    return value;
}

// The server's -l, -R, -m, -t and -b, as its command line could give them.
static RunConfig server_config(const unsigned char* at, const unsigned char* end)
{
    RunConfig config = {};
    config.server = true;
    config.piece_bytes = 1 + static_cast<int>(take(&at, end, 4) % MAX_PIECE_BYTES);
    unsigned flags = static_cast<unsigned>(take(&at, end, 1));
    config.reverse = (flags & 1) != 0;
    config.amount_given = (flags & 2) != 0;
    config.duration_given = (flags & 4) != 0;
    config.rate_given = (flags & 8) != 0;
    config.amount_bytes = take(&at, end, 8);
    config.duration_ms = static_cast<std::uint32_t>(take(&at, end, 4));
    config.bits_per_second = take(&at, end, 8);
    return config;
}

static bool sends(ServeKind kind)
{
    return kind == SERVE_SEND || kind == SERVE_BOTH_WAYS || kind == SERVE_DATAGRAMS_SENT;
}

static void check_plain(const RunConfig& config, const ServerLimits& limits)
{
    ServePlan plain = admit_plain(limits);
    check(plain.kind == (config.reverse ? SERVE_SEND : SERVE_RECEIVE));
    check(plain.piece_bytes == config.piece_bytes);
    check(plain.send_buffer_bytes == (config.reverse ? config.piece_bytes : 0));
    check(plain.bounds.budget == (config.reverse ? limits.own.budget : 0));
    check(plain.bounds.duration_ms == (config.reverse ? limits.own.duration_ms : 0));
}

static void check_plan(const Hello& hello, const RunConfig& config, const ServePlan& plan)
{
    static const ServeKind kinds[] = {SERVE_SEND, SERVE_BOTH_WAYS, SERVE_DATAGRAMS_RECEIVED};
    ServeKind kind = kinds[hello.mode - 1];
    if (hello.mode == HELLO_UDP && hello.server_sends_datagrams)
        kind = SERVE_DATAGRAMS_SENT;
    check(plan.kind == kind);
    // A peer's pieces are as asked, up to the larger of the server's own and
    // 1 MiB: what it asks never makes the server commit more.
    int asked_piece = static_cast<int>(hello.piece_bytes);
    int most_piece = config.piece_bytes > 1048576 ? config.piece_bytes : 1048576;
    check(plan.piece_bytes >= 1 &&
          plan.piece_bytes == (hello.mode == HELLO_UDP || asked_piece < most_piece ? asked_piece
                                                                                   : most_piece));
    if (kind == SERVE_SEND || kind == SERVE_BOTH_WAYS)
        check(plan.send_buffer_bytes ==
                  (plan.piece_bytes > config.piece_bytes ? plan.piece_bytes : config.piece_bytes) &&
              plan.send_buffer_bytes <= most_piece);
    if (kind == SERVE_DATAGRAMS_SENT)
        check(plan.send_buffer_bytes >= plan.piece_bytes);
    if (kind != SERVE_SEND)
        check(plan.receive_buffer_bytes >= plan.piece_bytes);
    if (hello.mode == HELLO_UDP)
        check(plan.session == hello.session && plan.udp_port == hello.udp_port);
    if (!sends(kind)) {
        check(plan.bounds.budget == 0 && plan.bounds.duration_ms == 0);
        return;
    }
    // A hello that asks neither is sent the server's own -m or -t.
    bool asked = hello.amount_bytes != 0 || hello.duration_ms != 0 || kind == SERVE_BOTH_WAYS;
    bool own_time = config.duration_ms > 0;
    if (config.duration_given && config.duration_ms > 0)
        check(plan.bounds.duration_ms > 0 && plan.bounds.duration_ms <= config.duration_ms);
    if (config.amount_given && (asked || !own_time))
        check(plan.bounds.budget <= config.amount_bytes);
    if (!asked)
        check(plan.bounds.budget == (own_time ? NO_BUDGET : config.amount_bytes) &&
              plan.bounds.duration_ms == config.duration_ms);
    std::uint64_t most_bytes = config.amount_given ? config.amount_bytes : NO_BUDGET;
    std::uint32_t most_ms = config.duration_given ? config.duration_ms : 0;
    if (kind == SERVE_BOTH_WAYS)
        check(plan.bounds.budget == most_bytes && plan.bounds.duration_ms == most_ms);
    if (asked && kind == SERVE_SEND && hello.duration_ms > 0)  // the time replaces the amount
        check(plan.bounds.budget == most_bytes);
    if (asked && kind == SERVE_DATAGRAMS_SENT && hello.amount_bytes > 0)  // whichever comes first
        check(plan.bounds.budget ==
              (hello.amount_bytes < most_bytes ? hello.amount_bytes : most_bytes));
    if (asked && kind != SERVE_BOTH_WAYS && hello.duration_ms > 0)
        check(plan.bounds.duration_ms ==
              (most_ms > 0 && most_ms < hello.duration_ms ? most_ms : hello.duration_ms));
    if (kind == SERVE_DATAGRAMS_SENT) {
        std::uint64_t most = config.rate_given ? config.bits_per_second : 0;
        if (most > 0)
            check(plan.bits_per_second > 0 && plan.bits_per_second <= most);
        else
            check(plan.bits_per_second == hello.bits_per_second);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    int length = size > 64 ? 64 : static_cast<int>(size);
    Hello hello;
    HelloVerdict verdict = hello_decode(data, length, &hello);
    if (length > 0 && data[0] != HELLO_FIRST_BYTE)
        check(verdict == HELLO_NONE);
    if (verdict == HELLO_PARTIAL)
        check(length < HELLO_UDP_BYTES);
    // A judgement once made holds for every longer prefix.
    for (int prefix = 1; prefix < length; ++prefix) {
        Hello shorter;
        HelloVerdict early = hello_decode(data, prefix, &shorter);
        if (early != HELLO_PARTIAL)
            check(early == verdict);
    }
    if (verdict == HELLO_VALID) {
        unsigned char again[HELLO_UDP_BYTES];
        hello_encode(hello, again);
        Hello decoded;
        check(hello_decode(again, hello_length(hello), &decoded) == HELLO_VALID);
        check(decoded.mode == hello.mode && decoded.piece_bytes == hello.piece_bytes &&
              decoded.amount_bytes == hello.amount_bytes &&
              decoded.duration_ms == hello.duration_ms &&
              decoded.server_sends_datagrams == hello.server_sends_datagrams &&
              decoded.bits_per_second == hello.bits_per_second &&
              decoded.session == hello.session && decoded.udp_port == hello.udp_port);
        // The fields the hello carries, and its magic and version, byte for byte.
        check(std::memcmp(again, data, 10) == 0 && std::memcmp(again + 12, data + 12, 16) == 0);
        if (hello.mode == HELLO_UDP)
            check(std::memcmp(again + 32, data + 32, 14) == 0);
        RunConfig config = server_config(data + hello_length(hello), data + size);
        ServerLimits limits = server_limits(config);
        check_plain(config, limits);
        check_plan(hello, config, admit_request(hello, limits));
    }
    return 0;
}
