// Rendezvous figures on 127.0.0.1, everything in one process:
//  1. from the connect command to the first decoded picture, by device number straight to the
//     host and by device number through the relay (a shut filter in front of the host, so the
//     direct attempt runs out first), beside connect by address, in the same run and interleaved;
//  2. the relay alone (bench/rendezvous/relay_figures.hpp).

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/percentile.hpp"
#include "app/commands/viewer_commands.hpp"
#include "host/engine.hpp"
#include "media/pipeline/capture_handle.hpp"
#include "net/datagram/joined_datagrams.hpp"
#include "rendezvous/punching.hpp"
#include "rendezvous/server/relay.hpp"
#include "bench/rendezvous/relay_figures.hpp"
#include "testing/eventually.hpp"
#include "testing/host/h264_decoder.hpp"
#include "testing/host/scripted_consent.hpp"
#include "testing/host/scripted_host.hpp"
#include "testing/net/punch_gate.hpp"
#include "testing/net/rendezvous_server.hpp"

using namespace ryn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ryn::testing::co_eventually;
using ryn::testing::sleep_for;

namespace {

// The host hashes this code into its PIN hash and each viewer sends the same bytes when it
// connects, so both sides have to read it from here.
constexpr std::string_view kAccessCode = "123456";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

using ryn::bench::percentile;

enum class Route { by_address, by_number_direct, by_number_relay };

// One attempt to connect. One of these is stored even when the attempt failed, so runs and
// failures can be counted from the same list.
struct Run {
    std::optional<double> ms;  // none: the attempt failed
    // Stays empty when the connect failed or its reply carried no route. An empty route on a run
    // that did decode counts as another route in the summary.
    std::string route;         // as the viewer reported it
};

// ---- 1. connect to the first decoded picture ------------------------------------------------

int connect_figures(int rounds) {
    ryn::media::source::CaptureConfig cc;
    cc.source = ryn::media::source::TestPatternSource{1920, 1080};
    cc.fps = 30;
    cc.hardware_encoder = false;
    auto cap = ryn::media::pipeline::start_capture(cc);
    if (!cap) {
        std::printf("rendezvous: capture did not start\n");
        return 1;
    }
    // The server's own relay limits: each round's relay is quiet by the time the next but one
    // asks, so reconnecting round after round is what a user who reconnects meets.
    ryn::testing::RendezvousServerThread rv(ryn::testing::loopback_server_options());

    // The host, the gate and the viewers all run as coroutines on this one context, driven by the
    // io.run() below. Any wait inside them therefore has to be a co_await, or the session being
    // measured stops with it.
    asio::io_context io;
    // A fixed seed gives the host the same key, and so the same device number and fingerprint, in
    // each run of the program.
    std::array<std::uint8_t, 32> seed{};
    seed.fill(5);
    const auto host_key = identity::DeviceIdentity::from_seed(seed);
    const auto fingerprint = identity::PeerIdentity::from_public_key(host_key.public_key()).fingerprint_hex;
    const auto number = identity::device_number_of_key(host_key.public_key());
    std::map<Route, std::vector<Run>> runs;
    // Set from inside the coroutine and by its completion handler. It is read after io.run() has
    // returned, on the same thread.
    int rc = 0;

    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        host::HostConfig c;
        c.host_name = "ölçüm";
        // Port 0 lets the system choose a free port. The gate and the by-address route take the
        // real one from handle->local_addr.
        c.bind_addr = ryn::host::admission::SocketAddress(asio::ip::make_address("127.0.0.1"), 0);
        c.video = *cap;
        c.input_tx = std::make_shared<ryn::host::session::InputSink>(io.get_executor(), 64);
        c.pin_hash = *identity::make_pin_hash(kAccessCode);
        c.rendezvous = rv.config();
        auto started = co_await host::start_host(std::move(c), host_key, std::make_shared<ryn::testing::ScriptedConsent>(0));
        if (!started) {
            std::printf("rendezvous: host did not start\n");
            rc = 1;
            co_return;
        }
        auto handle = std::move(*started);
        // A lookup by number can only name a host the server already knows, so no round starts
        // before the registration is reported.
        const bool registered = co_await co_eventually(
            [&] { return handle->registration->get().kind == rendezvous::RegistrationState::Kind::Registered; }, 10s);
        if (!registered) {
            std::printf("rendezvous: the host did not register\n");
            rc = 1;
            host::stop_host(*handle);
            co_return;
        }
        auto gate = std::make_shared<ryn::testing::PunchGate>(io.get_executor(), handle->local_addr,
                                                           ryn::testing::PunchGate::Mode::shut);
        gate->start();
        const std::string address = "127.0.0.1:" + std::to_string(handle->local_addr.port());

        for (int round = 0; round < rounds && rc == 0; ++round) {
            // Each round takes every route once, so a machine that slows down or warms up during
            // the run weighs on the three figures alike.
            for (Route route : {Route::by_address, Route::by_number_direct, Route::by_number_relay}) {
                // Lookups name the shut filter as the host's only address for the relay runs.
                rv.server().set_reported_host_address(route == Route::by_number_relay
                                                          ? std::optional<rendezvous::SocketAddress>(gate->address())
                                                          : std::nullopt);
                // A viewer of its own each time, so no last known address shortens the way.
                ryn::testing::FakeViewerHost vh(io.get_executor(), identity::DeviceIdentity::generate());
                vh.rendezvous = {rendezvous::RendezvousSetting::Kind::Configured, rv.config()};
                viewer::ViewerState state(vh);
                Run run;
                // The clock starts before the connect command, so the figure holds the lookup, the
                // attempts, the session's start and the decoding. The 20 s limit below counts from
                // here too.
                const auto t0 = Clock::now();
                auto attempt = ryn::app::commands::viewer_connect(
                    state, route == Route::by_address ? address : number,
                    ryn::base::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(kAccessCode.data()), kAccessCode.size())),
                    fingerprint);
                auto ok = co_await std::move(attempt);
                if (ok) {
                    // Parsing without exceptions turns a malformed reply into a value that is not
                    // an object, which leaves the route empty instead of ending the whole
                    // coroutine.
                    const auto info = nlohmann::json::parse(*ok, nullptr, false);
                    if (info.is_object()) run.route = info.value("route", "");
                    ryn::testing::H264Decoder decoder;
                    // Ends with the first picture, after 20 s, or when the session has gone. In
                    // the last two cases ms stays empty and the run counts as failed.
                    while (!run.ms && Clock::now() - t0 < 20s) {
                        auto session = state.current_session();
                        if (!session) break;
                        for (const auto& f : session->frames->take_up_to(64)) {
                            // A frame may decode to nothing yet, so the time is taken at the first
                            // one that yields a picture. The rest of the batch is then passed over
                            // without decoding.
                            if (!run.ms && !decoder.decode(*f.data).empty()) run.ms = ms_since(t0);
                        }
                        // The pause hands the thread back to the session's own coroutines, without
                        // which no further frame would arrive. It can add about 200 us to a
                        // figure.
                        if (!run.ms) co_await sleep_for(200us);
                    }
                } else {
                    std::printf("rendezvous: a connect failed: %s %s\n", ok.error().kind.c_str(), ok.error().message.c_str());
                }
                // The viewer is closed and its shutdown awaited while state and vh are still in
                // scope, because state was built on vh.
                viewer::close_active_viewer(state);
                co_await state.shutdown();
                // Stored whatever the outcome. The wait that follows ignores its result, so a host
                // still busy after 5 s does not stop the next run.
                runs[route].push_back(run);
                // The host ends the session before the next viewer comes.
                co_await co_eventually([&] { return handle->shared->sessions().idle(); }, 5s);
            }
        }
        gate->stop();
        host::stop_host(*handle);
        // Gives work still pending after the two stops a moment to run, before the completion
        // handler stops the context.
        co_await sleep_for(100ms);
    }, [&](std::exception_ptr e) {
        if (e) rc = 1;
        // Objects left on the context could keep io.run() from returning, so the end of the
        // coroutine stops it outright, whether it ended normally or by an exception.
        io.stop();
    });
    io.run();
    (*cap)->stop();

    struct Row {
        Route route;
        const char* name;
        const char* expected_route;
    } rows[] = {
        {Route::by_address, "by address", "direct"},
        {Route::by_number_direct, "by number, direct", "direct"},
        {Route::by_number_relay, "by number, through the relay (after the 5 s direct attempt)", "relay"},
    };
    for (const auto& row : rows) {
        std::vector<double> ms;
        std::size_t failed = 0, other_route = 0;
        for (const auto& r : runs[row.route]) {
            if (!r.ms) {
                ++failed;
                continue;
            }
            // A run by an unexpected route keeps its time in the percentiles and is only counted
            // beside them. It does not change the exit code, while a failed run does.
            if (r.route != row.expected_route) ++other_route;
            ms.push_back(*r.ms);
        }
        std::printf("rendezvous: connect %s -> first decoded picture, 1920x1080, %zu runs (%zu failed, %zu by another "
                    "route): p50 %.1f ms, max %.1f ms\n",
                    row.name, ms.size() + failed, failed, other_route, percentile(ms, 0.5),
                    ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
        if (failed) rc = 1;
    }
    return rc;
}


}  // namespace

// Without an argument there are 5 rounds; "0" or a word gives atoi's 0, raised to 1. Both parts
// run even when the first fails, and the relay part's code takes precedence in the exit status.
int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int relay_rc = ryn::bench::relay::relay_figures();
    const int connect_rc = connect_figures(rounds);
    return relay_rc != 0 ? relay_rc : connect_rc;
}
