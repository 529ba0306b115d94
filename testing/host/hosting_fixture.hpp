#pragma once
// Hosting control over loopback for tests: the shared state with in-memory audit and settings
// (sharing on 127.0.0.1, a free port), a runtime of two threads, a recording desktop, a scripted
// or real capture job, and an in-process viewer that connects, is approved and sends input the
// way the program's viewer does.

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/eventually.hpp"
#include "testing/fake_key_store.hpp"
#include "app/commands/viewer_commands.hpp"
#include "app/commands/hosting_install.hpp"
#include "app/hosting/live_hosting_control.hpp"
#include "testing/host/fake_hosting_desktop.hpp"
#include "testing/host/fake_input_backend.hpp"
#include "platform/protect/protect.hpp"
#include "testing/host/scripted_sharing_capture.hpp"
#include "testing/in_memory_settings.hpp"
#include "testing/io_thread.hpp"
#include "testing/temp_dir.hpp"
#include "viewer/viewer_state.hpp"

namespace ryn::testing {

using namespace std::chrono_literals;

class LoopbackViewer;

// Runs `task` on `io` and gives its result through a future (the result type needs no default).
template <class T>
std::future<T> spawn_for_future(asio::io_context& io, asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto body = [](asio::awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
        try {
            p->set_value(co_await std::move(t));
        } catch (...) {
            p->set_exception(std::current_exception());
        }
    };
    asio::co_spawn(io, body(std::move(task), promise), asio::detached);
    return future;
}

// Held input is released through one backend for the whole process.
inline FakeInputBackend& process_fake_input() {
    static auto* backend = new FakeInputBackend();
    return *backend;
}

class SharingFixture {
public:
    struct Setup {
        bool scripted_capture = true;
        platform::input::InputBackend* input = nullptr;  // the process fake when null
        // Names of the monitors in capture order; the machine's list when absent.
        std::optional<std::vector<std::optional<std::string>>> monitors =
            std::vector<std::optional<std::string>>{std::string("EKRAN-1"), std::string("EKRAN-2")};
        app::hosting::StopLimits limits{};
    };

    SharingFixture() : SharingFixture(Setup{}) {}
    explicit SharingFixture(Setup setup) : guard_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i) runtime_.emplace_back([this] { io_.run(); });
        auto audit = std::make_shared<app::audit::AuditLog>(std::move(*app::audit::open_memory_audit_db(true)), true);
        app::settings::Settings s;
        s.port = 0;
        s.bind_addr = std::array<std::uint8_t, 4>{127, 0, 0, 1};
        s.host_name = "DENEME-PC";
        s.internet_enabled = false;
        auto protector = std::make_shared<platform::protect::SecretboxProtector>(
            std::vector<std::shared_ptr<platform::protect::MasterKeyStore>>{std::make_shared<FakeKeyStore>()});
        settings = std::make_shared<app::settings::SettingsStore>(s, dir.path(), protector, false);
        state = std::make_shared<app::shell::AppState>(dir.path(), identity::DeviceIdentity::generate(), audit, settings,
                                                std::vector<app::shell::AppNotice>{}, dir.path() / "Downloads");
        app::hosting::HostingOptions options;
        if (setup.scripted_capture) {
            options.start_capture = [this](const media::source::CaptureConfig& config)
                -> base::Result<std::shared_ptr<app::hosting::SharingCapture>, media::source::CaptureFailure> {
                std::lock_guard lock(mutex);
                configs.push_back(config);
                if (capture_failure) return base::Err{*capture_failure};
                captures.push_back(std::make_shared<ScriptedSharingCapture>());
                return std::shared_ptr<app::hosting::SharingCapture>(captures.back());
            };
        }
        options.input_backend = setup.input != nullptr ? setup.input : &process_fake_input();
        if (setup.monitors) options.monitor_names = [monitors = *setup.monitors] { return monitors; };
        options.log = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            log_lines.push_back(line);
        };
        options.adjust_host_config = [this](host::HostConfig& config) {
            std::lock_guard lock(mutex);
            if (consent_timeout) config.consent_timeout = *consent_timeout;
            if (adjust) adjust(config);
        };
        options.limits = setup.limits;
        control = std::make_shared<app::hosting::LiveHostingControl>(
            app::commands::hosting_environment(*state, io_.get_executor(), desktop), std::move(options));
        state->hosting = control;
    }

    ~SharingFixture() {
        run(control->stop_sharing(std::nullopt));
        for (auto& c : captures) c->release_stop();
        guard_.reset();
        for (auto& t : runtime_) t.join();
        state->hosting = std::make_shared<app::hosting::IdleHosting>();
        control.reset();
    }

    // Runs `task` on the runtime and waits for its result.
    template <class T>
    T run(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
        auto future = spawn_for_future(io_, std::move(task));
        if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish");
        return future.get();
    }
    void run(asio::awaitable<void> task, std::chrono::seconds limit = 60s) {
        auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish");
        future.get();
    }

    app::hosting::HostState start_ok() {
        auto started = run(control->start());
        if (!started) throw std::runtime_error("start refused: " + started.error().kind + " " + started.error().message);
        return *started;
    }
    std::uint16_t port() { return control->host_state().port.value_or(0); }
    // Connects `viewer` to the sharing started here and answers its consent question with yes, as
    // the user at the host does: the question must show, the answer reach it, and the viewer's
    // connect then succeed within 20 s. Says which step failed otherwise.
    ::testing::AssertionResult connect_approved(LoopbackViewer& viewer);
    // The runtime hosting control runs on (two threads).
    asio::any_io_executor executor() { return io_.get_executor(); }

    std::vector<app::audit::AuditRow> rows() {
        auto r = app::audit::read_audit_tail(*state->audit, 500);
        std::vector<app::audit::AuditRow> out = r ? *r : std::vector<app::audit::AuditRow>{};
        std::reverse(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> tips() {
        std::vector<std::string> out;
        for (const auto& r : rows()) out.push_back(r.tip);
        return out;
    }
    std::optional<app::audit::AuditRow> row(const std::string& tip) {
        for (const auto& r : rows()) {
            if (r.tip == tip) return r;
        }
        return std::nullopt;
    }
    std::vector<nlohmann::json> published() {
        std::vector<nlohmann::json> out;
        for (const auto& p : desktop->payloads("ryn://host-state")) out.push_back(nlohmann::json::parse(p));
        return out;
    }
    nlohmann::json last_state() {
        auto all = published();
        return all.empty() ? nlohmann::json() : all.back();
    }
    // The request id of the newest consent question shown.
    std::optional<std::uint64_t> consent_request() {
        auto all = desktop->payloads("ryn://consent-request");
        if (all.empty()) return std::nullopt;
        return nlohmann::json::parse(all.back())["request_id"].get<std::uint64_t>();
    }
    std::shared_ptr<ScriptedSharingCapture> capture() {
        std::lock_guard lock(mutex);
        return captures.empty() ? nullptr : captures.back();
    }
    bool logged(const std::string& text) {
        std::lock_guard lock(mutex);
        return std::find(log_lines.begin(), log_lines.end(), text) != log_lines.end();
    }

    TempDir dir;
    std::shared_ptr<FakeHostingDesktop> desktop = std::make_shared<FakeHostingDesktop>();
    std::shared_ptr<app::settings::SettingsStore> settings;
    std::shared_ptr<app::shell::AppState> state;
    std::shared_ptr<app::hosting::LiveHostingControl> control;

    std::mutex mutex;
    std::vector<media::source::CaptureConfig> configs;
    std::optional<media::source::CaptureFailure> capture_failure;
    std::vector<std::shared_ptr<ScriptedSharingCapture>> captures;
    std::vector<std::string> log_lines;
    std::optional<std::chrono::nanoseconds> consent_timeout;
    // Further changes to the engine's configuration of the next start (under `mutex`).
    std::function<void(host::HostConfig&)> adjust;

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> runtime_;
};

// A viewer in this process, on its own runtime, as the program's viewer commands drive it.
class LoopbackViewer final : public viewer::ViewerHost, public viewer::EventSink {
public:
    LoopbackViewer() : state_(std::make_unique<viewer::ViewerState>(*this)) {}
    ~LoopbackViewer() override {
        auto done = io_.spawn(state_->shutdown());
        ryn::testing::eventually([&] { return done->load(); }, 20s);
        io_.join();
        state_.reset();
    }

    // Starts connecting to 127.0.0.1:port (the host's key is taken on first use); the future
    // answers once the session is open or the attempt failed.
    std::future<base::Result<std::string, wire::CommandError>> connect(std::uint16_t port) {
        return spawn_for_future(io_.io(), connect_twice(*state_, "127.0.0.1:" + std::to_string(port), std::nullopt));
    }
    // The same for a host with an access code, as the page does it: the first attempt goes without
    // the code, and the code the user then types follows once the host asks for it.
    std::future<base::Result<std::string, wire::CommandError>> connect_with_code(std::uint16_t port, std::string code) {
        return spawn_for_future(io_.io(), connect_twice(*state_, "127.0.0.1:" + std::to_string(port), std::move(code)));
    }
    bool send(std::vector<wire::InputEvent> events) {
        auto sent = spawn_for_future(io_.io(), app::commands::send_input_batch(*state_, std::move(events)));
        return sent.wait_for(10s) == std::future_status::ready && static_cast<bool>(sent.get());
    }
    void disconnect() {
        auto done = asio::co_spawn(io_.io(), [this]() -> asio::awaitable<bool> { co_return app::commands::viewer_disconnect(*state_); },
                                   asio::use_future);
        done.wait_for(10s);
    }
    // The reason of the session's close, once it closed.
    std::optional<std::string> closed_reason() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    bool connected() {
        std::lock_guard lock(mutex_);
        return connected_;
    }
    viewer::ViewerState& viewer_state() { return *state_; }

    // ViewerHost
    viewer::EventSink& events() override { return *this; }
    void audit_insert(const viewer::AuditRow& row) override {
        std::lock_guard lock(mutex_);
        audit_rows_.push_back(row);
    }
    // The rows the viewer side wrote, oldest first.
    std::vector<viewer::AuditRow> audit_rows() {
        std::lock_guard lock(mutex_);
        return audit_rows_;
    }
    identity::SettingsAccess& settings() override { return settings_; }
    std::string viewer_name() override { return "Test İzleyici"; }
    const identity::DeviceIdentity& device_identity() override { return id_; }
    std::optional<std::string> downloads_folder() override { return std::nullopt; }
    asio::any_io_executor executor() override { return io_.executor(); }
    asio::awaitable<void> run_blocking(std::function<void()> work) override {
        work();
        co_return;
    }
    // EventSink
    base::Status<std::string> emit(const viewer::ViewerEvent& event) override {
        if (const auto* s = std::get_if<viewer::ViewerStateEvent>(&event)) {
            std::lock_guard lock(mutex_);
            if (s->state == "connected") connected_ = true;
            if (s->state == "closed") closed_ = s->reason.value_or("");
        }
        return base::Unit{};
    }

    identity::DeviceIdentity id_ = identity::DeviceIdentity::generate();

private:
    static asio::awaitable<base::Result<std::string, wire::CommandError>> connect_twice(viewer::ViewerState& state,
                                                                                     std::string target,
                                                                                     std::optional<std::string> code) {
        auto first_attempt = app::commands::viewer_connect(state, target, std::nullopt, std::nullopt);
        auto first = co_await std::move(first_attempt);
        if (first || first.error().kind != "unknown_host" || !first.error().details) co_return first;
        const std::string fingerprint = first.error().details->fingerprint;
        auto second_attempt = app::commands::viewer_connect(state, target, std::nullopt, fingerprint);
        auto second = co_await std::move(second_attempt);
        if (second || second.error().kind != "pin_required" || !code) co_return second;
        auto with_code = app::commands::viewer_connect(
            state, target,
            base::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(code->data()), code->size())),
            fingerprint);
        co_return co_await std::move(with_code);
    }

    IoThread io_;
    InMemorySettings settings_;
    std::unique_ptr<viewer::ViewerState> state_;
    std::mutex mutex_;
    bool connected_ = false;
    std::optional<std::string> closed_;
    std::vector<viewer::AuditRow> audit_rows_;
};

inline ::testing::AssertionResult SharingFixture::connect_approved(LoopbackViewer& viewer) {
    auto connecting = viewer.connect(port());
    if (!eventually([&] { return consent_request().has_value(); })) {
        return ::testing::AssertionFailure() << "no consent question was shown";
    }
    if (!state->hosting->consent_respond(*consent_request(), true)) {
        return ::testing::AssertionFailure() << "the answer to the consent question reached nobody";
    }
    if (connecting.wait_for(20s) != std::future_status::ready) {
        return ::testing::AssertionFailure() << "the viewer's connect did not end within 20 s";
    }
    auto connected = connecting.get();
    if (!connected) {
        return ::testing::AssertionFailure() << "the viewer did not connect: " << connected.error().kind << ": "
                                             << connected.error().message;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace ryn::testing
