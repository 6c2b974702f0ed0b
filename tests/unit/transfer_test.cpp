#include "meter/meter.h"
#include "tests/unit/fakes.h"
#include "client/connect.h"
#include "client/plan.h"
#include "move/datagram_count.h"
#include "move/low_water.h"
#include "wire/hello.h"
#include "move/pacer.h"
#include "move/receiving.h"
#include "client/resolve.h"
#include "platform/thread.h"
#include "move/sending.h"

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <functional>
#include <vector>


// A body on a joinable thread of the program's own kind, joined when it goes
// out of scope or by join().
struct Joinable {
    std::function<void()> body;
    Thread* thread;

    explicit Joinable(std::function<void()> work) : body(std::move(work))
    {
        thread = thread_start_joinable(run, this);
        if (thread == nullptr)
            std::abort();
    }
    ~Joinable() { join(); }
    void join()
    {
        if (thread != nullptr)
            thread_join(thread);
        thread = nullptr;
    }
    static void run(void* self) { static_cast<Joinable*>(self)->body(); }
};

// The address a.b.c.d in network byte order.
static IPv4Address dotted(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
{
    const unsigned char octets[4] = {a, b, c, d};
    IPv4Address address;
    std::memcpy(&address, octets, sizeof address);
    return address;
}

TEST(ByteBudget, IsExactIn64Bits)
{
    EXPECT_EQ(byte_budget(0), 0u);
    EXPECT_EQ(byte_budget(100), 104857600u);
    EXPECT_EQ(byte_budget(4096), 4294967296u);
    EXPECT_EQ(byte_budget(4097), 4296015872u);
    EXPECT_EQ(byte_budget(4100), 4299161600u);
    EXPECT_EQ(byte_budget(2147483647), 2251799812636672u);
}

// Run without a network (unshare -n), so that a lookup fails at once.
TEST(ResolveHost, Table)
{
    ASSERT_EQ(net_startup(), 0);
    struct Case {
        const char* host_text;
        IPv4Address expected;
    };
    const Case cases[] = {
        {"192.0.2.7", dotted(192, 0, 2, 7)},
        {"127.1", dotted(127, 0, 0, 1)},  // shortened forms as inet_addr reads them
        {"10.258", dotted(10, 0, 1, 2)},
        {"0x7f.1", dotted(127, 0, 0, 1)},
        {"0.0.0.0", 0},
        {"255.255.255.255", NET_INADDR_NONE},
        {"localhost", dotted(127, 0, 0, 1)},
        {"", 0},
        {"no-such-host.invalid", 0},
        {"256.1.1.1", 0},  // not dotted, so a name, which does not resolve
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolve_ipv4(c.host_text), c.expected) << c.host_text;
}

#ifdef _WIN32
const char* const ZONE_ONE_TEXT = "fe80::1%1";  // Windows names a zone by its number
#else
const char* const ZONE_ONE_TEXT = "fe80::1%lo";  // in a namespace of its own, 1 is lo
#endif

// IPv4 first, as ever; IPv6 where that finds nothing, or alone when asked.
TEST(ResolveHost, EitherFamily)
{
    ASSERT_EQ(net_startup(), 0);
    struct Case {
        const char* host_text;
        bool ipv6_only;
        const char* expected;  // the address's text; nullptr: none found
        bool is_ipv6;
    };
    const Case cases[] = {
        {"192.0.2.7", false, "192.0.2.7", false},
        {"127.1", false, "127.0.0.1", false},
        {"::1", false, "::1", true},
        {"2001:DB8:0:0:0:0:0:7", false, "2001:db8::7", true},
        {"fe80::1%1", false, ZONE_ONE_TEXT, true},
        {"::1", true, "::1", true},
        {"192.0.2.7", true, nullptr, false},
        {"0.0.0.0", false, nullptr, false},
        {"no-such-host.invalid", false, nullptr, false},
        {"no-such-host.invalid", true, nullptr, false},
        {"1::2::3", false, nullptr, false},
    };
    for (const Case& c : cases) {
        HostAddresses addresses;
        int code = 0;
        bool found = resolve_host(c.host_text, c.ipv6_only, &addresses, &code);
        // Winsock 1.1 finds the IPv4 cases alone.
        bool expect_found = c.expected != nullptr && (!c.is_ipv6 || net_ipv6_available());
        ASSERT_EQ(found, expect_found) << c.host_text;
        if (!found) {
            EXPECT_NE(code, 0) << c.host_text;
            continue;
        }
        ASSERT_EQ(addresses.count, 1) << c.host_text;
        const NetAddress& address = addresses.address[0];
        char text[NET_ADDRESS_TEXT_SIZE];
        net_address_text(address, text);
        EXPECT_EQ(address.is_ipv6, c.is_ipv6) << c.host_text;
        EXPECT_STREQ(text, c.expected) << c.host_text;
    }
}

TEST(ResolveHost, ANameWithNeitherFamilyKeepsTheIPv4LookupsCode)
{
    ASSERT_EQ(net_startup(), 0);
    EXPECT_EQ(resolve_ipv4("no-such-host.invalid"), 0u);
    int ipv4_code = socket_error_code();
    HostAddresses addresses;
    int code = 0;
    EXPECT_FALSE(resolve_host("no-such-host.invalid", false, &addresses, &code));
    EXPECT_EQ(code, ipv4_code);
}

// Two ends of a TCP connection over 127.0.0.1, made with the program's own calls.
struct Connection {
    NetSocket client;
    NetSocket server;
};

static Connection connect_over_loopback()
{
    EXPECT_EQ(net_startup(), 0);
    NetSocket listener = net_socket();
    EXPECT_EQ(net_bind(listener, dotted(127, 0, 0, 1), 0), 0);
    EXPECT_EQ(net_listen(listener, 1), 0);
    std::uint16_t port = 0;
    EXPECT_EQ(net_local_port(listener, &port), 0);
    Connection connection;
    connection.client = net_socket();
    EXPECT_EQ(net_connect(connection.client, dotted(127, 0, 0, 1), port), 0);
    IPv4Address peer;
    connection.server = net_accept(listener, &peer);
    net_closesocket(listener);
    return connection;
}

TEST(AwaitClose, EndsWhenThePeerClosesAndReadsWhatItSendsUncountedOrStopsAtIt)
{
    static char buffer[1000];
    static const char reply[5000] = {};
    CallFailure failure;
    Connection quiet = connect_over_loopback();
    net_closesocket(quiet.server);
    EXPECT_EQ(await_close(quiet.client, buffer, sizeof buffer, 60000, true,
                          report_clock_none(), &failure),
              TRANSFER_COMPLETE);
    net_closesocket(quiet.client);

    Connection chatty = connect_over_loopback();
    ASSERT_EQ(net_send(chatty.server, reply, sizeof reply), 5000);
    net_closesocket(chatty.server);
    EXPECT_EQ(await_close(chatty.client, buffer, sizeof buffer, 60000, true,
                          report_clock_none(), &failure),
              TRANSFER_COMPLETE);
    net_closesocket(chatty.client);

    // A sending server's receiver that sends: its data stays unread.
    Connection sending = connect_over_loopback();
    ASSERT_EQ(net_send(sending.client, reply, sizeof reply), 5000);
    EXPECT_EQ(await_close(sending.server, buffer, sizeof buffer, 60000, false,
                          report_clock_none(), &failure),
              TRANSFER_PEER_SENDING);
    EXPECT_EQ(net_recv(sending.server, buffer, sizeof buffer), 1000);
    net_closesocket(sending.client);
    net_closesocket(sending.server);
}

TEST(AwaitClose, GivesUpWhenTheLimitPassesWithThePeerStillOpen)
{
    static char buffer[1000];
    CallFailure failure;
    Connection open = connect_over_loopback();
    ASSERT_EQ(net_shutdown_send(open.client), 0);
    EXPECT_EQ(await_close(open.client, buffer, sizeof buffer, 50, true,
                          report_clock_none(), &failure),
              TRANSFER_NOT_CLOSED);
    // The half-close reached the peer: its receive sees the end.
    EXPECT_EQ(net_recv(open.server, buffer, sizeof buffer), 0);
    net_closesocket(open.client);
    net_closesocket(open.server);
}

// A report clock on the fake tick: a report due every 10 ms, each one made
// moving the tick on to the next.
static int reports_made = 0;
static std::uint32_t next_report_tick = 0;

static std::uint32_t fake_ms_to_report()
{
    return next_report_tick - fake_tick_now;
}

static void fake_report_if_due()
{
    ++reports_made;
    fake_tick_now = next_report_tick;
    next_report_tick += 10;
}

TEST(AwaitClose, MakesTheReportsThatFallDueWhileItWaits)
{
    static char buffer[1000];
    CallFailure failure;
    Connection open = connect_over_loopback();
    fake_tick_now = 1000;
    next_report_tick = 1010;
    reports_made = 0;
    ReportClock reports = {fake_ms_to_report, fake_report_if_due};
    EXPECT_EQ(await_close(open.client, buffer, sizeof buffer, 45, true, reports, &failure),
              TRANSFER_NOT_CLOSED);
    // At 10, 20, 30 and 40 ms; the limit comes before the next.
    EXPECT_EQ(reports_made, 4);
    net_closesocket(open.client);
    net_closesocket(open.server);
}

#ifdef _WIN32
const int TIMED_OUT_CODE = 10060;  // WSAETIMEDOUT
#else
const int TIMED_OUT_CODE = ETIMEDOUT;
#endif

TEST(TimeLimits, AReceiveWithNoByteInTimeFailsTimedOut)
{
    static char buffer[1000];
    Connection idle = connect_over_loopback();
    ASSERT_EQ(net_set_time_limits(idle.server, 50), 0);
    EXPECT_EQ(net_recv(idle.server, buffer, sizeof buffer), NET_SOCKET_ERROR);
    EXPECT_EQ(socket_error_code(), TIMED_OUT_CODE);
    net_closesocket(idle.client);
    net_closesocket(idle.server);
}

TEST(TimeLimits, BytesArrivingWithinTheLimitNeverTripIt)
{
    static char buffer[1000];
    Connection slow = connect_over_loopback();
    ASSERT_EQ(net_set_time_limits(slow.server, 200), 0);
    // Ten bytes 50 ms apart: half a second in all, far past the limit.
    Joinable sender([&slow] {
        for (int count = 0; count < 10; ++count) {
            thread_sleep_ms(50);
            net_send(slow.client, "x", 1);
        }
        net_closesocket(slow.client);
    });
    int total = 0;
    int received;
    while ((received = net_recv(slow.server, buffer, sizeof buffer)) > 0)
        total += received;
    sender.join();
    EXPECT_EQ(received, 0);
    EXPECT_EQ(total, 10);
    net_closesocket(slow.server);
}

TEST(TimeLimits, ASendToAPeerThatStoppedReadingFailsTimedOut)
{
    static const char piece[65536] = {};
    Connection stuck = connect_over_loopback();
    ASSERT_EQ(net_set_time_limits(stuck.client, 50), 0);
    // Both sides' buffers fill, then a send can hand over nothing.
    std::int64_t total = 0;
    int sent;
    while ((sent = net_send(stuck.client, piece, sizeof piece)) > 0 && total < (1LL << 32))
        total += sent;
    EXPECT_EQ(sent, NET_SOCKET_ERROR);
    EXPECT_EQ(socket_error_code(), TIMED_OUT_CODE);
    net_closesocket(stuck.client);
    net_closesocket(stuck.server);
}

TEST(LowWater, AboutAMillisecondOfTheRateInPowersOfTwoWithinItsBounds)
{
    const struct {
        std::int64_t bytes;
        std::uint32_t elapsed_ms;
        int mark;
    } cases[] = {
        {0, 4, 1},
        {LOW_WATER_LEAST_BYTES - 1, 1, 1},  // slow: any byte wakes the receiver
        {4 * LOW_WATER_LEAST_BYTES - 1, 4, 1},
        {LOW_WATER_LEAST_BYTES, 1, LOW_WATER_LEAST_BYTES},
        {3 * 1024 * 1024, 4, 512 * 1024},
        {std::int64_t{1} << 40, 1, LOW_WATER_MOST_BYTES},
    };
    for (const auto& c : cases)
        EXPECT_EQ(low_water_mark(c.bytes, c.elapsed_ms), c.mark) << c.bytes << " in " << c.elapsed_ms;
}

// What the receiving loop counts on: a wait holds for the mark, but a
// non-blocking receive takes what is queued below it, and the peer's close
// ends the wait at once.
TEST(LowWater, AMarkHoldsAWaitButNeitherANonBlockingReceiveNorThePeersClose)
{
    static char buffer[4096];
    Connection marked = connect_over_loopback();
    if (net_set_receive_low_water(marked.server, 65536) != 0) {
        net_closesocket(marked.client);
        net_closesocket(marked.server);
        GTEST_SKIP() << "no low-water mark here";
    }
    ASSERT_EQ(net_set_nonblocking(marked.server), 0);
    ASSERT_EQ(net_send(marked.client, buffer, 1000), 1000);
    EXPECT_EQ(net_wait_readable(marked.server, 50), 0);
    EXPECT_EQ(net_recv_discard(marked.server, buffer, sizeof buffer), 1000);
    ASSERT_EQ(net_send(marked.client, buffer, 10), 10);
    ASSERT_EQ(net_shutdown_send(marked.client), 0);
    EXPECT_EQ(net_wait_readable(marked.server, 60000), 1);
    EXPECT_EQ(net_recv_discard(marked.server, buffer, sizeof buffer), 10);
    EXPECT_EQ(net_recv_discard(marked.server, buffer, sizeof buffer), 0);
    net_closesocket(marked.client);
    net_closesocket(marked.server);
}

// A non-blocking sender whose sends would wait looks at the other direction.
TEST(SendPieces, ASenderWhoseReceiverSendsTooStopsWithoutReadingIt)
{
    static char piece[65536];
    Connection both = connect_over_loopback();
    ASSERT_EQ(net_set_nonblocking(both.server), 0);
    // The client sends and never reads, as a client started without -R.
    ASSERT_EQ(net_send(both.client, piece, 1000), 1000);
    SendPlan plan = {piece, sizeof piece, 1ULL << 40, 0, true, false, net_send_copying, nullptr};
    MeterCount count = {meter_start(), 0};
    SendResult sent = send_pieces(both.server, plan, &count);
    EXPECT_EQ(sent.end, TRANSFER_PEER_SENDING);
    EXPECT_GT(sent.total_bytes, 0);
    EXPECT_EQ(net_peek(both.server), 1);  // still there, unread
    net_closesocket(both.client);
    net_closesocket(both.server);
}

TEST(SendPieces, AReceiverThatHalfClosedIsStillSentTheWholeAmount)
{
    static char piece[65536];
    static char buffer[65536];
    Connection half = connect_over_loopback();
    ASSERT_EQ(net_set_nonblocking(half.server), 0);
    ASSERT_EQ(net_shutdown_send(half.client), 0);
    const std::uint64_t amount = 8 * 1048576 + 123;
    std::int64_t read_total = 0;
    Joinable reader([&] {
        int received;
        while ((received = net_recv(half.client, buffer, sizeof buffer)) > 0)
            read_total += received;
    });
    SendPlan plan = {piece, sizeof piece, amount, 0, true, false, net_send_copying, nullptr};
    MeterCount count = {meter_start(), 0};
    SendResult sent = send_pieces(half.server, plan, &count);
    net_shutdown_send(half.server);
    reader.join();
    EXPECT_EQ(sent.end, TRANSFER_COMPLETE);
    EXPECT_EQ(sent.total_bytes, static_cast<std::int64_t>(amount));
    EXPECT_EQ(read_total, static_cast<std::int64_t>(amount));
    net_closesocket(half.client);
    net_closesocket(half.server);
}

// A timed transfer's deadline holds while a call would wait: the clock stands
// still here, so only the wait for the time left can end these.
TEST(TimedTransfer, ASendOrReceiveStillWaitingAtTheDeadlineIsAbandonedThen)
{
    static char piece[65536];
    Connection stuck = connect_over_loopback();
    ASSERT_EQ(net_set_nonblocking(stuck.client), 0);
    fake_tick_now = 5000;
    MeterCount count = {meter_start(), 200};
    SendPlan plan = {piece, sizeof piece, NO_BUDGET, 200, false, false, net_send_copying, nullptr};
    SendResult sent = send_pieces(stuck.client, plan, &count);
    EXPECT_EQ(sent.end, TRANSFER_COMPLETE);
    EXPECT_GT(sent.total_bytes, 0);

    ASSERT_EQ(net_set_nonblocking(stuck.server), 0);
    Connection silent = connect_over_loopback();
    ASSERT_EQ(net_set_nonblocking(silent.client), 0);
    ReceiveResult received = receive_pieces(silent.client, piece, sizeof piece, &count);
    EXPECT_FALSE(received.failed);
    EXPECT_EQ(received.total_bytes, 0);
    for (NetSocket sock : {stuck.client, stuck.server, silent.client, silent.server})
        net_closesocket(sock);
}

TEST(ClientHint, ComesOnceWhenNothingArrivesInTimeAndNotWhenDataDoes)
{
    Connection silent = connect_over_loopback();
    RunOutcome failure;
    fake_console_output.clear();
    EXPECT_TRUE(client_hint_if_silent(silent.client, 50, &failure));
    EXPECT_EQ(fake_console_output,
              "Nothing received yet: the server is busy with another client, or does not "
              "answer requests to send (is it a Ratewire server?).\n");
    ASSERT_EQ(net_send(silent.server, "x", 1), 1);
    fake_console_output.clear();
    EXPECT_TRUE(client_hint_if_silent(silent.client, 60000, &failure));
    EXPECT_EQ(fake_console_output, "");
    net_closesocket(silent.client);
    net_closesocket(silent.server);
}

TEST(ShareOf, TheRemainderGoesOneByteEachToTheFirstFlowsAndTheSharesAddUp)
{
    EXPECT_EQ(share_of(10, 1, 3), 4u);
    EXPECT_EQ(share_of(10, 2, 3), 3u);
    EXPECT_EQ(share_of(10, 3, 3), 3u);
    EXPECT_EQ(share_of(2, 3, 3), 0u);
    const std::uint64_t budget = 104857601;
    std::uint64_t sum = 0;
    for (int number = 1; number <= 7; ++number)
        sum += share_of(budget, number, 7);
    EXPECT_EQ(sum, budget);
}

// A client's configuration as app/ makes it: under -u its time is 10 s
// unless -t or -m is given.
static RunConfig client_config(bool udp, bool amount_given, std::uint32_t duration_ms,
                               bool duration_given)
{
    RunConfig config = {};
    config.udp = udp;
    config.piece_bytes = udp ? 1400 : 1024;
    config.connections = 3;
    config.amount_bytes = amount_given ? 3000000 : 104857600;
    config.amount_given = amount_given;
    config.duration_ms = duration_ms;
    config.duration_given = duration_given;
    return config;
}

// What flow 1 of 3 sends, and how long a receiving client waits for its
// first byte, under each end rule.
TEST(ClientPlan, EndRulesShareTheAmountAndTimeTheWaits)
{
    struct Case {
        const char* name;
        RunConfig config;
        std::uint64_t budget;
        std::uint32_t duration_ms, hint_ms;
    } cases[] = {
        {"tcp default", client_config(false, false, 0, false), 34952534, 0, 5000},
        {"tcp -m", client_config(false, true, 0, false), 1000000, 0, 5000},
        {"tcp -m -t2: the time replaces the amount", client_config(false, true, 2000, true),
         NO_BUDGET, 2000, 2000},
        {"tcp -t8", client_config(false, false, 8000, true), NO_BUDGET, 8000, 5000},
        {"udp default: 10 s", client_config(true, false, 10000, false), NO_BUDGET, 10000, 5000},
        {"udp -m: no time", client_config(true, true, 0, false), 1000000, 0, 5000},
        {"udp -m -t2: whichever first", client_config(true, true, 2000, true), 1000000, 2000, 2000},
        {"udp -t0: the default amount", client_config(true, false, 0, true), 34952534, 0, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientPlan plan = client_plan(c.config);
        SendBounds bounds = plan_flow_bounds(plan, 1);
        EXPECT_EQ(bounds.budget, c.budget);
        EXPECT_EQ(bounds.duration_ms, c.duration_ms);
        EXPECT_EQ(plan.hint_ms, c.hint_ms);
    }
}

// The hello as each mode sends it: a TCP one asks for no time unless -t
// gave one, a -u one for the time -u settled, each for its flow's share of -m.
TEST(ClientPlan, HelloBytesOfEachMode)
{
    RunConfig config = client_config(false, true, 0, false);
    config.reverse = true;
    unsigned char bytes[HELLO_UDP_BYTES];
    Hello hello;
    ClientPlan plan = client_plan(config);
    EXPECT_TRUE(plan.hello);
    ASSERT_EQ(plan_hello_encode(plan, 3, 0, 0, bytes), HELLO_BYTES);
    ASSERT_EQ(hello_decode(bytes, HELLO_BYTES, &hello), HELLO_VALID);
    EXPECT_EQ(hello.mode, HELLO_SERVER_SENDS);
    EXPECT_EQ(hello.piece_bytes, 1024u);
    EXPECT_EQ(hello.amount_bytes, 1000000u);
    EXPECT_EQ(hello.duration_ms, 0u);

    config.reverse = false;
    config.both_ways = true;
    config.duration_ms = 4000;
    config.amount_given = false;
    plan = client_plan(config);
    ASSERT_EQ(plan_hello_encode(plan, 1, 0, 0, bytes), HELLO_BYTES);
    ASSERT_EQ(hello_decode(bytes, HELLO_BYTES, &hello), HELLO_VALID);
    EXPECT_EQ(hello.mode, HELLO_BOTH_WAYS);
    EXPECT_EQ(hello.amount_bytes, 0u);
    EXPECT_EQ(hello.duration_ms, 4000u);

    config = client_config(true, false, 10000, false);
    config.reverse = true;
    config.bits_per_second = 1000000;
    plan = client_plan(config);
    EXPECT_FALSE(plan.hello);
    ASSERT_EQ(plan_hello_encode(plan, 2, 0xABCD1234u, 40000, bytes), HELLO_UDP_BYTES);
    ASSERT_EQ(hello_decode(bytes, HELLO_UDP_BYTES, &hello), HELLO_VALID);
    EXPECT_EQ(hello.mode, HELLO_UDP);
    EXPECT_TRUE(hello.server_sends_datagrams);
    EXPECT_EQ(hello.piece_bytes, 1400u);
    EXPECT_EQ(hello.amount_bytes, 0u);
    EXPECT_EQ(hello.duration_ms, 10000u);
    EXPECT_EQ(hello.bits_per_second, 1000000u);
    EXPECT_EQ(hello.session, 0xABCD1234u);
    EXPECT_EQ(hello.udp_port, 40000u);
}

// The wake-up the sampler and the console's writer wait on: a raise before
// the wait is kept, and taken by it.
TEST(ThreadSignal, ARaiseBeforeTheWaitIsKeptAndAWaitWithoutOneEndsAtItsTime)
{
    // Never freed, as the program's own: held here for the process's life.
    static ThreadLock* lock = thread_lock_create();
    static ThreadSignal* signal = thread_signal_create();
    ASSERT_TRUE(lock != nullptr && signal != nullptr);
    thread_lock(lock);
    thread_signal_raise(signal);
    thread_signal_wait(signal, lock, THREAD_WAIT_FOREVER);
    auto before = std::chrono::steady_clock::now();
    thread_signal_wait(signal, lock, 50);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(40));
    Joinable raiser([] {
        thread_sleep_ms(20);
        thread_signal_raise(signal);
    });
    thread_signal_wait(signal, lock, THREAD_WAIT_FOREVER);
    thread_unlock(lock);
}

// The hello's bytes as the manual gives them, and what each prefix of them says.
TEST(Hello, TheWireAsDocumentedAndWhatItsFirstBytesSay)
{
    Hello hello = {HELLO_BOTH_WAYS, 131072, 104857600, 10000, false, 0, 0, 0};
    unsigned char bytes[HELLO_UDP_BYTES];
    hello_encode(hello, bytes);
    const unsigned char expected[HELLO_BYTES] = {
        0x89, 'R', 'W', 'H', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 0, 0, 0x00, 0x02, 0x00, 0x00,
        0, 0, 0, 0, 0x06, 0x40, 0x00, 0x00, 0x00, 0x00, 0x27, 0x10, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes, expected, HELLO_BYTES), 0);
    Hello decoded;
    EXPECT_EQ(hello_decode(bytes, 0, &decoded), HELLO_PARTIAL);
    EXPECT_EQ(hello_decode(bytes, 7, &decoded), HELLO_PARTIAL);
    EXPECT_EQ(hello_decode(bytes, HELLO_BYTES - 1, &decoded), HELLO_PARTIAL);
    ASSERT_EQ(hello_decode(bytes, HELLO_BYTES, &decoded), HELLO_VALID);
    EXPECT_EQ(decoded.piece_bytes, 131072u);
    EXPECT_EQ(decoded.amount_bytes, 104857600u);
    EXPECT_EQ(decoded.duration_ms, 10000u);
    const unsigned char zeros[4] = {0, 0, 0, 0};
    EXPECT_EQ(hello_decode(zeros, 1, &decoded), HELLO_NONE);
    bytes[9] = 4;
    EXPECT_EQ(hello_decode(bytes, HELLO_BYTES, &decoded), HELLO_BAD);
}

// Mode 3's sixteen more bytes, and the datagram sizes it takes.
TEST(Hello, UdpSessionsAskForMoreAndTheirDatagramsFit)
{
    Hello hello = {HELLO_UDP, 1400, 0, 10000, true, 100000000, 0xDEADBEEF, 40000};
    unsigned char bytes[HELLO_UDP_BYTES];
    hello_encode(hello, bytes);
    ASSERT_EQ(hello_length(hello), HELLO_UDP_BYTES);
    const unsigned char expected[16] = {0, 0, 0, 0, 0x05, 0xF5, 0xE1, 0x00,
                                        0xDE, 0xAD, 0xBE, 0xEF, 0x9C, 0x40, 0, 0};
    EXPECT_EQ(std::memcmp(bytes + 32, expected, 16), 0);
    EXPECT_EQ(bytes[9], 3);
    EXPECT_EQ(bytes[11], 1);
    Hello decoded;
    EXPECT_EQ(hello_decode(bytes, HELLO_BYTES, &decoded), HELLO_PARTIAL);
    ASSERT_EQ(hello_decode(bytes, HELLO_UDP_BYTES, &decoded), HELLO_VALID);
    EXPECT_TRUE(decoded.server_sends_datagrams);
    EXPECT_EQ(decoded.bits_per_second, 100000000u);
    EXPECT_EQ(decoded.session, 0xDEADBEEFu);
    EXPECT_EQ(decoded.udp_port, 40000u);
    for (std::uint32_t size : {19u, 65528u}) {
        hello.piece_bytes = size;
        hello_encode(hello, bytes);
        EXPECT_EQ(hello_decode(bytes, HELLO_UDP_BYTES, &decoded), HELLO_BAD) << size;
    }
}

// Sequences and transit times of one session, as they arrive, and what is
// counted of them: loss, order, duplicates, jitter.
TEST(DatagramCount, LossOrderDuplicatesAndJitter)
{
    struct Arrival {
        std::uint64_t sequence;
        std::uint64_t sent_us;
        std::uint64_t arrived_us;
    };
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
        std::int64_t datagrams, lost, out_of_order, duplicates;
        double jitter_us;
    };
    const std::uint64_t OPENING = OPENING_SEQUENCE;
    const Case cases[] = {
        {"in order, steady transit", {{0, 0, 500}, {1, 1000, 1500}, {2, 2000, 2500}}, 3, 0, 0, 0, 0},
        {"a gap", {{0, 0, 0}, {1, 0, 0}, {4, 0, 0}}, 3, 2, 0, 0, 0},
        {"a gap filled late", {{0, 0, 0}, {2, 0, 0}, {1, 0, 0}}, 3, 0, 1, 0, 0},
        {"a duplicate", {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 0, 0}}, 4, 0, 0, 2, 0},
        {"the first lost", {{1, 0, 0}, {2, 0, 0}}, 2, 1, 0, 0, 0},
        {"openings count for nothing", {{OPENING, 0, 0}, {0, 0, 0}, {OPENING, 0, 9}}, 1, 0, 0, 0, 0},
        {"far ahead then back", {{0, 0, 0}, {10000, 0, 0}, {5, 0, 0}}, 3, 9998, 1, 0, 0},
        // Transits 100, 300, 100: differences 200 then 200: J = 200/16, then
        // 12.5 + (200 - 12.5) / 16.
        {"jitter", {{0, 0, 100}, {1, 1000, 1300}, {2, 2000, 2100}}, 3, 0, 0, 0,
         12.5 + (200 - 12.5) / 16},
        // Another clock: an offset of the sender's changes nothing.
        {"jitter, clocks apart", {{0, 5000000, 100}, {1, 5001000, 1300}, {2, 5002000, 2100}},
         3, 0, 0, 0, 12.5 + (200 - 12.5) / 16},
    };
    for (const Case& c : cases) {
        DatagramCount count;
        datagram_count_start(&count);
        for (const Arrival& arrival : c.arrivals)
            datagram_count(&count, {7, arrival.sequence, arrival.sent_us}, 100,
                           arrival.arrived_us);
        EXPECT_EQ(count.datagrams, c.datagrams) << c.name;
        EXPECT_EQ(count.bytes, 100 * c.datagrams) << c.name;
        EXPECT_EQ(datagrams_lost(count), c.lost) << c.name;
        EXPECT_EQ(count.out_of_order, c.out_of_order) << c.name;
        EXPECT_EQ(count.duplicates, c.duplicates) << c.name;
        EXPECT_DOUBLE_EQ(count.jitter_us, c.jitter_us) << c.name;
    }
}

// Sequences a sender could not have reached are strays, never the session's:
// no header makes a count negative or past a signed 64-bit one.
TEST(DatagramCount, SequencesTooFarAheadAreStrays)
{
    const std::uint64_t ahead = DATAGRAM_FARTHEST_AHEAD;
    const struct {
        const char* name;
        std::vector<std::uint64_t> sequences;
        int strays;
        std::int64_t expected;
    } cases[] = {
        {"2^63", {0, 1ull << 63}, 1, 1},
        {"2^64 - 2", {0, ~0ull - 1}, 1, 1},
        {"first far ahead", {ahead}, 1, 0},
        {"first just near enough", {ahead - 1}, 0, static_cast<std::int64_t>(ahead)},
        {"far from the highest", {10, 10 + ahead + 1}, 1, 11},
        {"steps that stay near", {ahead - 1, 2 * ahead - 1, 3 * ahead - 1}, 0,
         3 * static_cast<std::int64_t>(ahead)},
    };
    for (const auto& c : cases) {
        DatagramCount count;
        datagram_count_start(&count);
        int strays = 0;
        for (std::uint64_t sequence : c.sequences)
            strays += datagram_count(&count, {7, sequence, 0}, 100, 0) ? 0 : 1;
        EXPECT_EQ(strays, c.strays) << c.name;
        EXPECT_EQ(datagrams_expected(count), c.expected) << c.name;
        EXPECT_GE(datagrams_lost(count), 0) << c.name;
        EXPECT_LE(datagrams_lost(count), datagrams_expected(count)) << c.name;
    }
}

// The pace over a clock the test moves: on schedule, never a burst above a
// millisecond's worth and one datagram after falling behind.
TEST(Pacer, KeepsTheRateAndBurstsNoMoreThanAMillisecond)
{
    // 8 Mbit/s: a byte a microsecond; datagrams of 1000 bytes, one a millisecond.
    Pacer pacer = pacer_start(8000000, 1000, 0);
    EXPECT_EQ(pacer_wait_us(&pacer, 1000, 0), 1001u);
    EXPECT_EQ(pacer_wait_us(&pacer, 1000, 1000), 0u);
    pacer_sent(&pacer, 1000);
    EXPECT_EQ(pacer_wait_us(&pacer, 1000, 1500), 501u);
    // A second without sending: two datagrams go at once, then the pace again.
    std::uint64_t now = 1000000;
    int at_once = 0;
    while (pacer_wait_us(&pacer, 1000, now) == 0) {
        pacer_sent(&pacer, 1000);
        ++at_once;
    }
    EXPECT_EQ(at_once, 2);
    EXPECT_GT(pacer_wait_us(&pacer, 1000, now), 0u);
    EXPECT_LE(pacer_wait_us(&pacer, 1000, now), 1001u);
    // No pace: always now.
    Pacer unpaced = pacer_start(0, 1000, 0);
    EXPECT_EQ(pacer_wait_us(&unpaced, 1000, 0), 0u);
}
