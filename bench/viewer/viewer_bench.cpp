// Viewer figures over loopback, host engine and capture in the same process:
//  1. latency from an encoded picture leaving the capture to the same picture waiting in the
//     viewer's frame queue, at 1920x1080, software encoder, 30 fps (p50, p99); the capture's mean
//     encode time is printed beside it, and their sum as the capture-to-queue figure;
//  2. time from the connect command (address and access code, so the host's scrypt check runs)
//     to the first decoded picture.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "bench/percentile.hpp"
#include "app/commands/viewer_commands.hpp"
#include "bench/connect_to_first_picture.hpp"
#include "bench/loopback_host.hpp"
#include "host/engine.hpp"
#include "media/pipeline/capture_handle.hpp"
#include "testing/host/h264_decoder.hpp"
#include "testing/eventually.hpp"
#include "testing/host/scripted_consent.hpp"
#include "testing/host/scripted_host.hpp"
#include "testing/in_memory_settings.hpp"

using namespace ryn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Folds each byte into a 64-bit value by xor and a multiply that wraps, then mixes in the length;
// an empty span returns the start value unchanged. The result is the key that pairs a picture
// leaving the capture with the one the viewer takes, so both sides must hash exactly the same
// bytes: anything that rewrites the picture on the way makes it count as unmatched.
std::uint64_t fnv(std::span<const std::uint8_t> b) {
    std::uint64_t h = 1469598103934665603ull;
    for (auto x : b) h = (h ^ x) * 1099511628211ull;
    return h ^ b.size();
}

// Passes the capture's pictures through and notes when each one left the capture.
class TimingSource final : public ryn::media::source::VideoSource {
public:
    explicit TimingSource(std::shared_ptr<ryn::media::source::VideoSource> inner) : inner_(std::move(inner)) {}
    // The forwarding threads use this object's members, so they are joined before any member is
    // destroyed. Each sees the flag once its current wait of up to 50 ms returns.
    ~TimingSource() override {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    ryn::media::source::VideoInfo video_info() const override { return inner_->video_info(); }
    // Each call starts a thread that moves pictures from a fresh subscription on the inner source
    // into the channel handed back. The thread ends when the object is destroyed, the receiver
    // closes or the inner source ends.
    ryn::media::source::ChunkReceiver subscribe() override {
        auto [tx, rx] = ryn::media::source::make_chunk_channel(2);
        auto upstream = std::make_shared<ryn::media::source::ChunkReceiver>(inner_->subscribe());
        auto sender = std::make_shared<ryn::media::source::ChunkSender>(std::move(tx));
        threads_.emplace_back([this, upstream, sender] {
            while (!stop_ && !sender->is_closed()) {
                // The timed wait lets the loop look at stop_ and the closed channel again even
                // when no picture arrives.
                auto c = upstream->receive_for(50ms);
                if (!c) {
                    // No picture means either a timeout or the end of the stream; only the end
                    // leaves the loop.
                    if (upstream->ended()) break;
                    continue;
                }
                {
                    // The time is stored before the picture is sent on, otherwise the viewer could
                    // take it before its entry exists. A picture with the same bytes overwrites
                    // the earlier time.
                    std::lock_guard lock(mutex);
                    sent_at[fnv(c->bytes())] = Clock::now();
                }
                (void)sender->try_send(*c);
            }
        });
        return std::move(rx);
    }
    void request_key_frame() override { inner_->request_key_frame(); }
    void set_target_bitrate(std::optional<std::uint32_t> b) override { inner_->set_target_bitrate(b); }
    ryn::media::source::CaptureStats stats() const override { return inner_->stats(); }
    bool is_capturing() const override { return inner_->is_capturing(); }
    void set_separate_cursor(bool more) override { inner_->set_separate_cursor(more); }
    bool cursor_excluded() const override { return inner_->cursor_excluded(); }
    std::optional<ryn::media::cursor::CursorSample> sample_cursor() override { return inner_->sample_cursor(); }
    void hold_ready(bool more) override { inner_->hold_ready(more); }

    // Guards sent_at, which the forwarding threads fill while the latency loop in main looks up
    // and erases entries.
    std::mutex mutex;
    std::unordered_map<std::uint64_t, Clock::time_point> sent_at;

private:
    std::shared_ptr<ryn::media::source::VideoSource> inner_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
};

using ryn::testing::sleep_for;

using ryn::bench::percentile;

// Empty when no session is current, so the polling loop just tries again.
std::vector<ryn::viewer::session::ReceivedVideoFrame> take(viewer::ViewerState& s) {
    auto session = s.current_session();
    if (!session) return {};
    return session->frames->take_up_to(64);
}

}  // namespace

int main() {
    ryn::media::source::CaptureConfig cc;
    cc.source = ryn::media::source::TestPatternSource{1920, 1080};
    cc.fps = 30;
    cc.hardware_encoder = false;
    auto cap = ryn::media::pipeline::start_capture(cc);
    if (!cap) {
        std::printf("capture did not start\n");
        return 1;
    }
    auto timing = std::make_shared<TimingSource>(*cap);

    asio::io_context io;
    ryn::testing::FakeViewerHost vh(io.get_executor(), identity::DeviceIdentity::generate());
    vh.discard_events = true;
    vh.name = "ölçüm";
    viewer::ViewerState state(vh);
    // A fixed seed gives the host the same identity in every run; the fingerprint derived from it
    // is passed to each connect.
    std::array<std::uint8_t, 32> seed{};
    seed.fill(3);
    auto host_id = identity::DeviceIdentity::from_seed(seed);
    const auto fingerprint = identity::PeerIdentity::from_public_key(host_id.public_key()).fingerprint_hex;
    int rc = 0;

    // The coroutine borrows main's locals by reference, which holds because main stays in io.run()
    // until the completion handler stops it.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        const std::string_view code = "123456";
        auto started = co_await host::start_host(bench::loopback_host_config(io.get_executor(), timing, code), host_id,
                                                 std::make_shared<ryn::testing::ScriptedConsent>(0));
        if (!started) {
            rc = 1;
            co_return;
        }
        auto handle = std::move(*started);
        const std::string target = "127.0.0.1:" + std::to_string(handle->local_addr.port());

        // 2. Connect to first decoded picture, ten times.
        std::vector<double> connect_ms;
        for (int i = 0; i < 10; ++i) {
            const auto t0 = Clock::now();
            const auto first = co_await bench::connect_to_first_picture(state, target, code, fingerprint, t0, 5s);
            if (!first.connected) {
                rc = 1;
                co_return;
            }
            connect_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            // The tenth session (i = 9) is left open, because the latency part below reads its
            // frames.
            if (i + 1 < 10) viewer::close_active_viewer(state);
            // The pause falls outside the timed span, as the next t0 is read after it.
            co_await sleep_for(50ms);
        }

        // 1. Latency over ten seconds of the session still open.
        std::vector<double> latency_ms;
        std::size_t unmatched = 0;
        const auto end = Clock::now() + 10s;
        while (Clock::now() < end) {
            auto frames = take(state);
            // One reading serves the whole batch, so the time spent hashing and looking up is not
            // added to the later frames.
            const auto now = Clock::now();
            for (const auto& f : frames) {
                std::lock_guard lock(timing->mutex);
                auto it = timing->sent_at.find(fnv(*f.data));
                if (it == timing->sent_at.end()) {
                    ++unmatched;
                    continue;
                }
                latency_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
                // Each stored time is used for one sample only.
                timing->sent_at.erase(it);
            }
            co_await sleep_for(250us);
        }
        auto st = timing->stats();
        // Total microseconds to mean milliseconds: 150,000 us over 30 frames is 150 ms / 30 = 5
        // ms. With no frames encoded it is 0 rather than a division by zero.
        const double encode_ms =
            st.frames_encoded ? static_cast<double>(st.encode_time_us) / 1000.0 / static_cast<double>(st.frames_encoded) : 0;
        const double p50 = percentile(latency_ms, 0.5), p99 = percentile(latency_ms, 0.99);
        std::printf("viewer: encoded picture -> viewer queue, 1920x1080 %s, %zu frames (%zu unmatched): p50 %.2f ms, p99 %.2f ms\n",
                    st.encoder.c_str(), latency_ms.size(), unmatched, p50, p99);
        // The mean encode time is added to each percentile, so these are estimates and not
        // percentiles of measured sums: a p99 of 8 ms with a 5 ms mean prints 13 ms.
        std::printf("viewer: mean encode time %.2f ms; capture -> viewer queue p50 %.2f ms, p99 %.2f ms (goal p99 < 50 ms)\n",
                    encode_ms, p50 + encode_ms, p99 + encode_ms);
        // The maximum needs at least one value; connect_ms holds ten here, since a failed run
        // returns earlier.
        std::printf("viewer: connect by address (access code checked with scrypt) -> first decoded picture, 10 runs: "
                    "p50 %.1f ms, max %.1f ms (goal < 300 ms)\n",
                    percentile(connect_ms, 0.5), *std::max_element(connect_ms.begin(), connect_ms.end()));
        // The viewer is shut down before its host, and the wait gives work still queued on io time
        // to run before the handler stops it.
        co_await state.shutdown();
        host::stop_host(*handle);
        co_await sleep_for(100ms);
    }, [&](std::exception_ptr e) {
        // Reached on early returns too; an exception from the coroutine becomes a failing exit
        // code.
        if (e) rc = 1;
        io.stop();
    });
    io.run();
    // Gives up main's reference to the wrapper before the capture is stopped; if it is the last
    // one, the forwarding threads are joined here.
    timing.reset();
    (*cap)->stop();
    return rc;
}
