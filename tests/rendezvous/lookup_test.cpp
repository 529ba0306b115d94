/*
 * Tests the path from a typed device number to a host that can be reached. The first three tests
 * cover the pure steps: parsing the number, judging an address, and filtering the local addresses
 * a host reports. The last one runs a whole lookup against a server thread: a host registers and
 * keeps its session, a viewer looks it up by number, and the host must receive the matching
 * introduction. It then repeats the lookup with an unknown number, a malformed number and a forged
 * answer, using the same server throughout.
 */
#include "rendezvous/lookup.hpp"

#include <gtest/gtest.h>

#include "rendezvous/failures.hpp"
#include "testing/co_assert.hpp"
#include "testing/net/rendezvous_server.hpp"
#include "testing/run_coro.hpp"
#include "testing/rv_sentence.hpp"

namespace ryn::rendezvous {
namespace {

using namespace std::chrono_literals;
using ryn::testing::RendezvousServerThread;

SocketAddress a(const char* ip, unsigned short port) { return {asio::ip::make_address(ip), port}; }

TEST(RendezvousLookup, DeviceNumberAsTyped) {
    // Spaces and hyphens are dropped wherever they stand, and what remains must be nine digits
    // that do not start with zero.
    const std::pair<const char*, const char*> accepted[] = {
        {"482 913 705", "482913705"}, {"482-913-705", "482913705"}, {" 482913705 ", "482913705"}, {"100000000", "100000000"}};
    for (const auto& [typed, digits] : accepted) EXPECT_EQ(parse_device_number(typed), std::optional<std::string>(digits)) << typed;
    // In order: eight digits, ten digits, a leading zero, nothing, a tab as separator, full-width
    // digits, and a letter. Only ASCII digits count, so a Unicode-aware digit test would wrongly
    // accept the sixth.
    const char* refused[] = {"48291370", "4829137051", "012345678", "", "482\t913705", "４８２９１３７０５", "48291370x"};
    for (const char* typed : refused) EXPECT_FALSE(parse_device_number(typed).has_value()) << typed;
}

TEST(RendezvousLookup, UsableHostAddresses) {
    const std::pair<SocketAddress, bool> cases[] = {
        {a("0.0.0.0", 47624), false},         {a("::ffff:0.0.0.0", 47624), false}, {a("224.1.2.3", 47624), false},
        {a("255.255.255.255", 47624), false}, {a("10.0.0.1", 0), false},           {a("ff02::1", 5), false},
        {a("::", 5), false},                  {a("127.0.0.1", 47624), true},       {a("203.0.113.7", 1), true},
    };
    for (const auto& [addr, usable] : cases) EXPECT_EQ(usable_peer_address(addr), usable) << addr;
}

TEST(RendezvousLookup, LocalAddressFilter) {
    const auto pub = a("203.0.113.7", 47624);
    const auto remote_server = a("198.51.100.1", 47625);
    const auto loopback_server = a("127.0.0.1", 47625);
    // `reported` is what the host announced, `server` decides whether loopback addresses may stay,
    // and `kept` is the expected result in its original order.
    struct Case {
        const char* what;
        std::vector<SocketAddress> reported;
        SocketAddress server;
        std::vector<SocketAddress> kept;
    };
    const Case cases[] = {
        {"first four only, public dropped",
         {a("192.168.1.5", 47624), pub, a("10.0.0.7", 47624), a("fe80::1", 47624), a("172.16.0.9", 47624)},
         remote_server,
         {a("192.168.1.5", 47624), a("10.0.0.7", 47624), a("fe80::1", 47624)}},
        {"ranges", {a("172.32.0.1", 1), a("169.253.0.1", 1), a("100.64.0.1", 1), a("100.127.255.254", 1)}, remote_server,
         {a("100.64.0.1", 1), a("100.127.255.254", 1)}},
        {"cgnat edge", {a("100.128.0.1", 1)}, remote_server, {}},
        {"loopback only with a loopback server", {a("127.0.0.1", 47624)}, remote_server, {}},
        {"loopback with a loopback server", {a("127.0.0.1", 47624)}, loopback_server, {a("127.0.0.1", 47624)}},
        {"neighbouring repeats", {a("10.0.0.7", 1), a("10.0.0.7", 1), a("10.0.0.8", 1)}, remote_server,
         {a("10.0.0.7", 1), a("10.0.0.8", 1)}},
        {"distant repeats stay", {a("10.0.0.7", 1), a("10.0.0.8", 1), a("10.0.0.7", 1)}, remote_server,
         {a("10.0.0.7", 1), a("10.0.0.8", 1), a("10.0.0.7", 1)}},
        {"equal to the public address", {a("10.0.0.7", 1)}, remote_server, {}},
        {"empty", {}, remote_server, {}},
    };
    for (const auto& c : cases) {
        const auto host = std::string(c.what) == "equal to the public address" ? a("10.0.0.7", 1) : pub;
        EXPECT_EQ(filter_local_addresses(c.reported, host, c.server), c.kept) << c.what;
    }
}

// Registers `id` with the server on its own endpoint and keeps the session open.
asio::awaitable<RvSessionPtr> register_host(const RendezvousConfig& config, const identity::DeviceIdentity& id,
                                            net::quic::EndpointPtr& endpoint, std::vector<SocketAddress> local) {
    // Port 0 lets the system pick a free port. The parameters taken by reference must live until
    // this coroutine ends, which holds when the caller awaits it directly.
    auto ep = net::quic::Endpoint::bind(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0});
    // Stored in the caller's variable, so the endpoint outlives this coroutine and its local port
    // can be compared later.
    endpoint = *ep;
    auto client = make_rendezvous_client(id, config.fingerprint);
    auto clock = base::real_task_clock();
    auto s = co_await connect_rendezvous(5s, endpoint, *client, config, *clock);
    // An EXPECT and an explicit co_return stand here because the ASSERT macros of GoogleTest
    // contain a plain return, which a coroutine may not use.
    EXPECT_TRUE(s.has_value());
    if (!s) co_return nullptr;
    const RvRequest announce = Register{kRvProtocolVersion, std::move(local)};
    EXPECT_TRUE((co_await send_rv_request(**s, announce)).has_value());
    // Waits for the server's answer before handing back the session, so a lookup that starts
    // afterwards finds the host already registered.
    auto answer = co_await next_rv_event(**s, 5s, *clock);
    EXPECT_TRUE(answer.has_value() && std::holds_alternative<Registered>(*answer));
    co_return std::move(*s);
}

TEST(RendezvousLookup, FindsARegisteredHostAndRefusesWhatDoesNotFit) {
    RendezvousServerThread rv;
    const auto host_id = identity::DeviceIdentity::generate();
    // The device number follows from the public key, so the test can work it out without asking
    // the server.
    const auto number = identity::device_number_of_key(host_id.public_key());
    const auto viewer_id = identity::DeviceIdentity::generate();
    ryn::testing::run_with_limit(
        [&](asio::io_context&) -> asio::awaitable<void> {
            net::quic::EndpointPtr host_ep;
            std::vector<SocketAddress> announced = {a("10.1.2.3", 47624)};
            // `host` and `host_ep` stay in scope until the coroutine ends, which keeps the
            // registration alive for the lookups below.
            auto host = co_await register_host(rv.config(), host_id, host_ep, std::move(announced));
            CO_ASSERT_TRUE(host != nullptr);
            auto clock = base::real_task_clock();
            std::vector<std::string> steps;
            // Copies each step into a string, as the view need not stay valid after the callback
            // returns.
            LookupProgress progress = [&](std::string_view s) { steps.emplace_back(s); };
            // Mixes both separators, as in "482 913-705", to show that lookup_device parses the
            // typed form itself.
            const std::string typed = number.substr(0, 3) + " " + number.substr(3, 3) + "-" + number.substr(6);
            auto found = co_await lookup_device(5s, viewer_id, rv.config(), typed, progress, *clock);
            CO_ASSERT_TRUE(found.has_value());
            const std::vector<std::string> expected_steps = {std::string("contacting_server"), std::string("looking_up")};
            EXPECT_EQ(steps, expected_steps);
            EXPECT_EQ(found->host_fingerprint, identity::fingerprint_of_key(host_id.public_key()));
            // Only the port is compared; it must be the one the host's endpoint is bound to, as
            // that is where the viewer has to send.
            EXPECT_EQ(found->host_addr.port(), host_ep->local_address().port());
            const std::vector<SocketAddress> expected_local = {a("10.1.2.3", 47624)};
            EXPECT_EQ(found->host_local_addrs, expected_local);
            EXPECT_TRUE(found->session && found->endpoint);

            // The host hears of the viewer with the same introduction number.
            auto incoming = co_await next_rv_event(*host, 5s, *clock);
            CO_ASSERT_TRUE(incoming.has_value());
            // Gives a pointer into `incoming`, or null if the server sent some other event.
            auto* in = std::get_if<Incoming>(&*incoming);
            CO_ASSERT_TRUE(in != nullptr);
            // Both sides must hold the same number, since it ties the viewer's lookup to the
            // introduction the host receives.
            EXPECT_EQ(in->session_id, found->session_id);
            EXPECT_EQ(in->viewer_id, identity::device_number_of_key(viewer_id.public_key()));

            // An empty callback: a lookup must work without anyone listening to its progress.
            const LookupProgress none;
            // The number of a fresh identity that has not registered, so it is well formed but
            // belongs to no connected host.
            auto other = identity::device_number_of_key(identity::DeviceIdentity::generate().public_key());
            auto offline = co_await lookup_device(5s, viewer_id, rv.config(), other, none, *clock);
            CO_ASSERT_FALSE(offline.has_value());
            EXPECT_EQ(offline.error().text(), ryn::testing::rv_sentence(RvErrorKind::HostOffline));

            // Eight digits. The error is the sentence about the number's length, not one of the
            // rendezvous sentences.
            auto invalid = co_await lookup_device(5s, viewer_id, rv.config(), "12345678", none, *clock);
            CO_ASSERT_FALSE(invalid.has_value());
            EXPECT_EQ(invalid.error().text(), "Cihaz numarası 9 haneli olmalıdır.");

            // Stays set on the server, so this lookup comes last. The number asked for is valid
            // and its host is registered; the lookup must fail because the identity in the answer
            // does not fit that number.
            rv.faults().set(ryn::testing::ServerFault::ForgedPeer);
            auto forged = co_await lookup_device(5s, viewer_id, rv.config(), number, none, *clock);
            CO_ASSERT_FALSE(forged.has_value());
            const std::string forged_text =
                ryn::testing::rv_sentence(RvErrorKind::BadAnswer) + "\nAyrıntı: sunucunun bildirdiği kimlik sorulan numarayla tutarlı değil";
            EXPECT_EQ(forged.error().text(), forged_text);
        },
        60s);
}

}  // namespace
}  // namespace ryn::rendezvous
