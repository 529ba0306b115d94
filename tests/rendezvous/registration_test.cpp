/*
 * Runs a host's registration coroutine against a rendezvous server inside the test process and
 * follows it through registering, failing, waiting and stopping. The coroutine lives on the
 * IoThread and reports through shared cells: the state shown to the user, the technical text of
 * the last problem, and a flag set when it is done. The test thread polls these with eventually()
 * and ends the waits by advancing the host's virtual clock. Retry delays are read back from the
 * log lines, so the log must be captured before the host starts.
 */
#include "rendezvous/registration.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "testing/eventually.hpp"
#include "testing/virtual_clock.hpp"
#include "rendezvous/failures.hpp"
#include "base/log.hpp"
#include "testing/io_thread.hpp"
#include "testing/net/rendezvous_server.hpp"
#include "testing/network_log.hpp"

namespace ryn::rendezvous {
namespace {

using namespace std::chrono_literals;
using ryn::testing::RendezvousServerThread;
using ryn::testing::eventually;
using Kind = RegistrationState::Kind;

// The delays of the retry lines logged so far, in seconds.
std::vector<double> retry_delays(ryn::testing::NetworkLog& log) {
    std::vector<double> out;
    // The captured number has one decimal, so a delay is known only to a tenth of a second. The
    // expected values 1.0, 2.0 and 60.0 survive that rounding.
    static const std::regex re("; ([0-9]+\\.[0-9]) sn sonra yeniden denenecek");
    for (const auto& l : log.get()) {
        std::smatch m;
        if (std::regex_search(l, m, re)) out.push_back(std::stod(m[1]));
    }
    return out;
}

// One host's registration on its own endpoint, on the background io, with a virtual clock.
struct Host {
    // Binds an endpoint, hands copies of the shared cells to the coroutine and starts it at once.
    // The cells have default initializers, which run before this body, so none of them is null
    // when copied into the parameters.
    Host(ryn::testing::IoThread& io, const RendezvousConfig& config, const identity::DeviceIdentity& id)
        : clock(std::make_shared<ryn::testing::VirtualTaskClock>()) {
        auto ep = net::quic::Endpoint::bind(io.executor(), {asio::ip::make_address("127.0.0.1"), 0});
        EXPECT_TRUE(ep.has_value());
        endpoint = *ep;
        auto client = make_rendezvous_client(id, config.fingerprint);
        EXPECT_TRUE(client.has_value());
        RegistrationParams p;
        p.config = config;
        p.local_addr = endpoint->local_address();
        p.endpoint = endpoint;
        p.client = *client;
        p.state = state;
        p.stop = stop;
        p.relay_arrivals = arrivals;
        p.last_problem = problem;
        p.clock = clock;
        // A fixed draw makes the delays predictable: an early backoff of 2 s becomes 1 s, and a
        // long wait of 60 s stays 60 s.
        p.random = [] { return 0.5; };
        done = io.spawn(run_registration(std::move(p)));
    }
    ~Host() { finish(); }
    // Asks the coroutine to stop and waits for its done flag before letting go of the endpoint it
    // works on. A second call does no harm, which matters because the destructor calls this again
    // after a test has done so. The state cell stays readable afterwards.
    void finish() {
        stop->set(true);
        EXPECT_TRUE(eventually([&] { return done->load(); }));
        endpoint.reset();
    }
    RegistrationState current() const { return state->get(); }
    bool is(Kind k) const { return state->get().kind == k; }

    std::shared_ptr<ryn::testing::VirtualTaskClock> clock;
    net::quic::EndpointPtr endpoint;
    std::shared_ptr<RegistrationWatch> state = RegistrationWatch::create({});
    std::shared_ptr<ryn::base::WatchCell<bool>> stop = ryn::base::WatchCell<bool>::create(false);
    std::shared_ptr<ArrivalCounter> arrivals = ArrivalCounter::create(0);
    std::shared_ptr<LastProblem> problem = std::make_shared<LastProblem>();
    std::shared_ptr<std::atomic<bool>> done;
};

TEST(RendezvousRegistration, RetryDelayStaysWithinItsBounds) {
    struct Case {
        Duration backoff;
        std::uint32_t failures;
        bool long_wait;
        double r;
        double expected_seconds;
    };
    // Below three failures the delay is backoff × r, as in 8 s × 0.25 = 2 s, but at least 100 ms.
    // From three on it is backoff × (0.8 + 0.4 × r): 16 s × 1.19996 = 19.19936 s. A long wait uses
    // 60 s in the second formula whatever the backoff and the failures are, so 2 s with r = 0.9999
    // gives 71.9976 s.
    const Case cases[] = {
        {2s, 0, false, 0.5, 1.0},      {4s, 1, false, 0.999, 3.996}, {8s, 2, false, 0.25, 2.0},
        {16s, 3, false, 0.0, 12.8},    {16s, 3, false, 0.9999, 19.19936},
        {60s, 5, false, 0.0, 48.0},    {60s, 9, false, 0.5, 60.0},   {2s, 0, true, 0.0, 48.0},
        {2s, 9, true, 0.9999, 71.9976},
        {2s, 0, false, 0.0, 0.1},  // never below 100 ms
    };
    for (const auto& c : cases) {
        const auto d = retry_delay(c.backoff, c.failures, c.long_wait, c.r);
        EXPECT_NEAR(std::chrono::duration<double>(d).count(), c.expected_seconds, 1e-6)
            << c.failures << " " << c.long_wait << " " << c.r;
    }
}

TEST(RendezvousRegistration, RegistersAndComesBackAfterTheServerRestarts) {
    RendezvousServerThread rv;
    ryn::testing::NetworkLog log;
    ryn::testing::IoThread io;
    const auto id = identity::DeviceIdentity::generate();
    Host h(io, rv.config(), id);
    ASSERT_TRUE(eventually([&] { return h.is(Kind::Registered); }));
    // On loopback nothing translates addresses, so the port the server saw is the one the endpoint
    // is bound to.
    EXPECT_EQ(h.current().public_addr.port(), h.endpoint->local_address().port());
    EXPECT_EQ(rv.server().counters().hosts, 1u);
    EXPECT_FALSE(h.problem->get().has_value());

    // The second round shows that the registration in between does not reset the backoff: the
    // delay grows from 1 s to 2 s although the host was registered for 15 virtual seconds.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(rv.server().restart().has_value());
        // The next Ping meets the restarted server's stateless reset.
        h.clock->advance(15s);
        ASSERT_TRUE(eventually([&] { return h.is(Kind::Failed); })) << round;
        EXPECT_EQ(h.current().text,
                  "Molvenia bağlantı sunucusu bağlantıyı sıfırladı (sunucu yeniden başlatılmış olabilir). Kendiliğinden yeniden denenecek.");
        // A loopback server of the test's own is not the built-in one: the state names it.
        EXPECT_EQ(h.current().server, rv.config().server);
        // The state and the log line are written on the other thread, so the line is waited for
        // instead of being expected as soon as the state is Failed.
        ASSERT_TRUE(eventually([&] { return retry_delays(log).size() == static_cast<std::size_t>(round + 1); }));
        // The first failure waits a random part of 2 s, the second of 4 s (r is 0.5 here).
        EXPECT_DOUBLE_EQ(retry_delays(log).back(), round == 0 ? 1.0 : 2.0);
        EXPECT_NE(h.problem->get().value_or("").find("sunucu bağlantıyı sıfırladı"), std::string::npos);
        // Advances by exactly the logged delay, for example 1.0 s as 1000 ms, which has to be
        // enough to start the next attempt.
        h.clock->advance(std::chrono::milliseconds(static_cast<int>(retry_delays(log).back() * 1000)));
        ASSERT_TRUE(eventually([&] { return h.is(Kind::Registered); })) << round;
        // The server counts on its own thread, so its figure may follow the host's state a little
        // later.
        EXPECT_TRUE(eventually([&] { return rv.server().counters().hosts == 1u; }));
    }
    h.finish();
    EXPECT_EQ(h.current().kind, Kind::Stopped);
}

// A server that says it is going away cannot be reached for a while; the attempts meanwhile do
// not turn the state into a hint at the user's own internet connection.
TEST(RendezvousRegistration, AServerThatSaidItIsClosingIsNotTakenForALostInternetConnection) {
    RendezvousServerThread rv;
    ryn::testing::NetworkLog log;
    ryn::testing::IoThread io;
    Host h(io, rv.config(), identity::DeviceIdentity::generate());
    ASSERT_TRUE(eventually([&] { return h.is(Kind::Registered); }));
    rv.server().stop();
    ASSERT_TRUE(eventually([&] { return h.is(Kind::Failed); }));
    EXPECT_EQ(h.current().text, kServerClosingText);
    // The following attempts find nobody there (refused, or their time-out on the test's clock).
    ASSERT_TRUE(eventually([&] {
        // Each poll moves the clock by half a second, which ends retry waits and connection
        // time-outs alike. Three retry lines cover the closing itself and at least two attempts
        // after it.
        if (retry_delays(log).size() >= 3) return true;
        h.clock->advance(500ms);
        return false;
    }));
    // An attempt may still be under way when the third line is seen, so Failed is waited for again
    // before the text is read.
    ASSERT_TRUE(eventually([&] { return h.is(Kind::Failed); }));
    EXPECT_EQ(h.current().text, kServerClosingText);
    // The technical side still says what happened.
    EXPECT_EQ(h.problem->get().value_or("").rfind("rv_unreachable", 0), 0u) << h.problem->get().value_or("");
}

TEST(RendezvousRegistration, TheSameIdentityElsewhereTakesOverAndTheFirstWaitsLong) {
    RendezvousServerThread rv;
    ryn::testing::NetworkLog log;
    ryn::testing::IoThread io;
    const auto id = identity::DeviceIdentity::generate();
    Host first(io, rv.config(), id);
    ASSERT_TRUE(eventually([&] { return first.is(Kind::Registered); }));
    {
        // Registering the same identity from a second endpoint is what pushes the first one out;
        // the inner scope limits how long the second lives.
        Host second(io, rv.config(), id);
        ASSERT_TRUE(eventually([&] { return second.is(Kind::Registered); }));
        ASSERT_TRUE(eventually([&] { return first.is(Kind::Failed); }));
        EXPECT_EQ(first.current().text,
                  "Bu kimlikle başka bir uygulama bağlandı. Aynı kimlik aynı anda yalnızca tek bir yerde çevrimiçi "
                  "olabilir; öbür uygulama kapatılınca bu bilgisayar yeniden bağlanır.");
        ASSERT_TRUE(eventually([&] { return !retry_delays(log).empty(); }));
        EXPECT_DOUBLE_EQ(retry_delays(log).back(), 60.0);  // 60 s × (0.8 + 0.4 × 0.5)
        // The second must be gone before the first tries again, or the two would go on displacing
        // each other.
        second.finish();
    }
    // With the other one gone, the long wait ends in a registration again.
    first.clock->advance(60s);
    EXPECT_TRUE(eventually([&] { return first.is(Kind::Registered); }));
}

TEST(RendezvousRegistration, AnswersOtherThanRegisteredFailTheAttempt) {
    struct Case {
        const char* what;
        ryn::testing::ServerFault fault;
        std::uint64_t code;
        std::string message;
        std::string technical_prefix;
    };
    // Each row pairs the sentence for the user with the start of the technical text, which begins
    // with the error code. The number after the fault is the close code and matters only in the
    // row that closes with one.
    const Case cases[] = {
        {"wrong first answer", ryn::testing::ServerFault::WrongFirstAnswer, 0,
         std::string(wire::rv_error_sentence(RvErrorKind::BadAnswer)),
         "rv_bad_answer: kayıt isteğine beklenmeyen yanıt: Pong"},
        {"close 1", ryn::testing::ServerFault::CloseWithCode, 1, std::string(wire::rv_error_sentence(RvErrorKind::Version)),
         "rv_version: sunucu yanıt vermeden bağlantıyı kapattı: sunucu bağlantıyı kapattı (kod 1: mesaj çok büyük)"},
        {"undecodable answer", ryn::testing::ServerFault::BadCbor, 0, std::string(wire::rv_error_sentence(RvErrorKind::Version)),
         "rv_version: sunucunun yanıtı çözülemedi"},
    };
    for (const auto& c : cases) {
        RendezvousServerThread rv;
        // Set before the host exists, so that its very first attempt meets the fault.
        rv.faults().set(c.fault, c.code);
        ryn::testing::IoThread io;
        Host h(io, rv.config(), identity::DeviceIdentity::generate());
        ASSERT_TRUE(eventually([&] { return h.is(Kind::Failed); })) << c.what;
        EXPECT_EQ(h.current().text, c.message) << c.what;
        EXPECT_EQ(h.problem->get().value_or("").rfind(c.technical_prefix, 0), 0u)
            << c.what << ": " << h.problem->get().value_or("");
    }
}

TEST(RendezvousRegistration, StopDuringTheRetryWaitEndsAtOnce) {
    ryn::testing::IoThread io;
    // Nobody listens here: the attempt fails at once with a refused address or a time-out.
    RendezvousConfig nowhere{"127.0.0.1", {}};
    Host h(io, nowhere, identity::DeviceIdentity::generate());
    ASSERT_TRUE(eventually([&] { return h.is(Kind::Failed); }));
    // The state carries only the sentence; this maps it back to its code, so the test need not
    // repeat the wording.
    EXPECT_EQ(rv_code_from_message(h.current().text).code, "rv_unreachable");
    // The clock is never advanced here, so the retry wait cannot run out. The coroutine can finish
    // only if the stop signal interrupts that wait.
    h.finish();
    EXPECT_EQ(h.current().kind, Kind::Stopped);
}

}  // namespace
}  // namespace ryn::rendezvous
