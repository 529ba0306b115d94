// A small viewer program for the two-process session test: connects by address with an access
// code (confirming the host's key the way a user would), pulls and decodes the video, sends a
// mouse move and a key press, and ends the session itself or waits for the host to end it. SIGTERM
// or SIGINT end the program at any point: the open session is closed and every viewer task joined
// before anything is torn down, and the program exits with status 0.
//
// Lines on stdout: "identity KIND FINGERPRINT", "connected JSON", "error KIND MESSAGE",
// "event NAME PAYLOAD", "video frames N first_key K decoded D errors E size WxH",
// "input_sent", "waiting_close", "closed REASON", "done", "terminating", "ended".

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <csignal>
#include <iostream>
#include <mutex>

#include "testing/eventually.hpp"
#include "testing/host/h264_decoder.hpp"
#include "app/commands/front_end_events.hpp"
#include "app/commands/viewer_commands.hpp"
#include "testing/in_memory_settings.hpp"

using namespace ryn;
using namespace ryn::base;
using namespace ryn::viewer;
using namespace ryn::viewer::session;
using namespace ryn::app;
using namespace ryn::app::commands;
using namespace std::chrono_literals;
using ryn::testing::sleep_for;

namespace {

std::mutex out_mutex;
void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << std::endl;
}

class PrintingSink final : public EventEmitter {
public:
    Status<std::string> emit(std::string_view name, std::string payload) override {
        if (name == ryn::app::commands::event_name::video_stats || name == ryn::app::commands::event_name::connect_progress) return ok;
        say("event " + std::string(name) + " " + payload);
        std::lock_guard lock(mutex);
        if (name == ryn::app::commands::event_name::viewer_state && payload.find("\"closed\"") != std::string::npos) closed_payload = payload;
        return ok;
    }
    std::mutex mutex;
    std::optional<std::string> closed_payload;
};

class ProgramHost final : public ViewerHost {
public:
    ProgramHost(asio::any_io_executor ex) : ex_(std::move(ex)), id_(identity::DeviceIdentity::generate()) {}
    EventSink& events() override { return front_end; }
    void audit_insert(const AuditRow&) override {}
    identity::SettingsAccess& settings() override { return settings_; }
    std::string viewer_name() override { return "E2E İzleyici"; }
    const identity::DeviceIdentity& device_identity() override { return id_; }
    std::optional<std::string> downloads_folder() override { return std::nullopt; }
    asio::any_io_executor executor() override { return ex_; }
    asio::awaitable<void> run_blocking(std::function<void()> work) override {
        work();
        co_return;
    }
    PrintingSink sink;
    FrontEndEventSink front_end{sink};

private:
    asio::any_io_executor ex_;
    identity::DeviceIdentity id_;
    ryn::testing::InMemorySettings settings_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string target;
    std::optional<std::string> pin;
    std::size_t want_frames = 30;
    bool viewer_closes = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--target") target = next();
        else if (a == "--pin") pin = next();
        else if (a == "--frames") want_frames = std::stoul(next());
        else if (a == "--viewer-closes") viewer_closes = true;
    }

    asio::io_context io;
    ProgramHost host(io.get_executor());
    // The test runs both programs on a machine that may be loaded: the handshakes get the time a
    // slow start needs, so only a real fault ends an attempt.
    ViewerOptions options;
    options.handshake_timeout = 120s;
    options.learn_key_timeout = 120s;
    ViewerState state(host, options);
    int exit_code = 1;

    auto secret_pin = [&]() -> std::optional<ryn::base::SecretBytes> {
        if (!pin) return std::nullopt;
        return ryn::base::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(pin->data()), pin->size()));
    };

    auto program = [&]() -> asio::awaitable<void> {
        // First contact: the host's key is unknown and the user is asked to confirm it.
        auto first_attempt = viewer_connect(state, target, secret_pin(), std::nullopt);
        auto first = co_await std::move(first_attempt);
        std::optional<std::string> accept;
        if (!first) {
            const auto& e = first.error();
            say("identity " + e.kind + " " + (e.details ? e.details->fingerprint : std::string("-")));
            if (e.kind != "unknown_host" || !e.details) co_return;
            accept = e.details->fingerprint;
        }
        auto attempt = viewer_connect(state, target, secret_pin(), accept);
        auto ok = co_await std::move(attempt);
        if (!ok) {
            say("error " + ok.error().kind + " " + ok.error().message);
            exit_code = 0;  // an expected refusal is a result, not a crash
            co_return;
        }
        say("connected " + *ok);

        // Video: pull, check and decode.
        ryn::testing::H264Decoder decoder;
        std::size_t frames = 0, decoded = 0;
        bool first_key = false;
        std::uint32_t w = 0, h = 0;
        const auto video_deadline = std::chrono::steady_clock::now() + 120s;
        while (frames < want_frames && std::chrono::steady_clock::now() < video_deadline) {
            {
                // A session the host ended brings no more frames: stop counting.
                std::lock_guard lock(host.sink.mutex);
                if (host.sink.closed_payload) break;
            }
            std::vector<ReceivedVideoFrame> batch;
            if (auto session = state.current_session()) batch = session->frames->take_up_to(64);
            for (const auto& f : batch) {
                if (frames == 0) first_key = f.key_frame;
                ++frames;
                for (const auto& pic : decoder.decode(*f.data)) {
                    ++decoded;
                    w = pic.width;
                    h = pic.height;
                }
            }
            co_await sleep_for(5ms);
        }
        say("video frames " + std::to_string(frames) + " first_key " + std::to_string(first_key ? 1 : 0) + " decoded " +
            std::to_string(decoded) + " errors " + std::to_string(decoder.errors()) + " size " + std::to_string(w) + "x" +
            std::to_string(h));

        // Input.
        std::vector<ryn::wire::InputEvent> batch;
        batch.emplace_back(ryn::wire::MouseMove{0.25, 0.5});
        batch.emplace_back(ryn::wire::Key{"KeyA", true});
        batch.emplace_back(ryn::wire::Key{"KeyA", false});
        auto sent = co_await send_input_batch(state, std::move(batch));
        say(sent ? "input_sent" : "error input " + sent.error().message);
        co_await sleep_for(300ms);

        if (viewer_closes) {
            viewer_disconnect(state);
            co_await sleep_for(300ms);
        } else {
            say("waiting_close");
            const auto close_deadline = std::chrono::steady_clock::now() + 120s;
            while (std::chrono::steady_clock::now() < close_deadline) {
                {
                    std::lock_guard lock(host.sink.mutex);
                    if (host.sink.closed_payload) break;
                }
                co_await sleep_for(10ms);
            }
        }
        {
            std::lock_guard lock(host.sink.mutex);
            say("closed " + host.sink.closed_payload.value_or("-"));
        }
        exit_code = 0;
        say("done");
    };

    asio::signal_set signals(io, SIGTERM, SIGINT);
    auto terminated = [&]() -> asio::awaitable<void> {
        co_await signals.async_wait(asio::use_awaitable);
        say("terminating");
        // An attempt in progress ends now rather than at its deadline, so the program part can end.
        (void)viewer_cancel_connect(state);
    };

    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto body = program();
        auto signal = terminated();
        auto r = co_await (std::move(body) || std::move(signal));
        if (r.index() == 1) exit_code = 0;  // asked to end: a normal end
        signals.cancel();
        // The session is closed and every viewer task has ended before main tears anything down.
        co_await state.shutdown();
        say("ended");
    }, [&](std::exception_ptr e) {
        if (e) {
            say("error exception");
            exit_code = 1;
        }
    });
    io.run();
    return exit_code;
}
