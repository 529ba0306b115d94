/*
 * Carries out what the rest of the program asks of a sharing run: its state, saved settings, the
 * session cut, a restart and the take-over or stop at exit. The run sits in slot_, and calls that
 * change it while the program runs hold lock_. State queries and consent answers go through
 * hosting_ instead, so they need not wait for a start or stop in progress. Awaitable calls queue
 * for the lock, while the take-over and the encoder query only try it and give up at once.
 */
#include "app/hosting/live_hosting_control.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <mutex>

#include "app/crash/fault_hook.hpp"
#include "app/crash/fault_state.hpp"
#include "app/hosting/input_release.hpp"
#include "host/input/held_inputs.hpp"
#include "logs/text_log.hpp"
#include "base/blocking_work.hpp"
#include "platform/input/emergency_release.hpp"

namespace ryn::app::hosting {

namespace {

using wire::CommandError;

// The one injector of the process: remote input and the releases of held input go through it
// from any thread until the process ends.
platform::input::InputBackend& process_input_backend() {
    // release() gives up ownership on purpose: no destructor runs at exit, when another thread may
    // still inject or release input. The static makes concurrent first callers share one backend.
    static platform::input::InputBackend* backend = platform::input::make_xtest_input_backend().release();
    return *backend;
}

}  // namespace

// hosting_ is built from environment_, so environment_ must stay declared before it in the class.
LiveHostingControl::LiveHostingControl(HostingEnvironment environment, HostingOptions options)
    : environment_(std::move(environment)),
      options_(std::move(options)),
      hosting_(std::make_shared<Hosting>(HostingDeps{environment_.settings, environment_.audit, environment_.limiter,
                                                     environment_.desktop, {}})),
      lock_() {}

LiveHostingControl::~LiveHostingControl() {
    if (!slot_) return;
    // Sharing still running when the program's state goes: no waits on a runtime that may be gone.
    RunningHost& run = *slot_;
    // The engine, watchers, event thread and input worker are only told to end here. Held input is
    // released last, after the worker was asked to stop.
    if (run.host) host::stop_host(*run.host);
    for (auto& w : run.watchers) w->abort();
    if (run.events_tx) request_event_finish(*run.events_tx);
    if (run.input_control && run.input_tx) host::input::request_input_stop(*run.input_control, *run.input_tx);
    slot_.reset();
    (void)host::input::release_held_inputs();
}

platform::input::InputBackend& LiveHostingControl::input_backend() {
    if (!options_.input_backend) {
        // Before any remote press: a fatal signal can then still release what is held.
        (void)platform::input::prepare_emergency_release();
    }
    platform::input::InputBackend& backend = options_.input_backend ? *options_.input_backend : process_input_backend();
    install_held_input_release(&backend);
    return backend;
}

void LiveHostingControl::log(const std::string& line) {
    if (options_.log) {
        options_.log(line);
    } else {
        logs::log_line(logs::kAppLog, line);
    }
}

asio::any_io_executor LiveHostingControl::blocking_executor() {
    if (!blocking_pool_) blocking_pool_ = std::make_shared<asio::thread_pool>(2);
    return blocking_pool_->get_executor();
}

asio::awaitable<bool> LiveHostingControl::blocking_for(std::function<void()> work, std::chrono::milliseconds limit) {
    return base::run_blocking_for(std::move(work), limit, options_.run_blocking);
}

asio::awaitable<void> LiveHostingControl::blocking(std::function<void()> work) {
    // The limit stands for "no limit": 8,760 hours, or 31,536,000,000 ms. The timeout result is
    // therefore dropped.
    auto waiting = blocking_for(std::move(work), std::chrono::hours(24 * 365));
    (void)co_await std::move(waiting);
}

// ---- the shell's view

bool LiveHostingControl::running_or_starting() {
    return hosting_->with_state([](HostingState& s) { return s.running || s.starting; });
}

bool LiveHostingControl::session_or_consent_pending() {
    return hosting_->with_state([](HostingState& s) { return s.session.has_value() || s.pending_consent.has_value(); });
}

bool LiveHostingControl::session_open() {
    return hosting_->with_state([](HostingState& s) { return s.session.has_value(); });
}

void LiveHostingControl::cancel_pending_consent() { hosting_->cancel_pending_consent(); }

HostingControl::Take LiveHostingControl::take_running_sharing(RunningSharing& out, std::function<void()>& release) {
    // On Busy or None neither out nor release is touched, so the caller may use them only after
    // Taken.
    auto guard = lock_.try_lock();
    if (!guard) return Take::Busy;
    if (!slot_) return Take::None;
    // The closures below share this one object, so the run's parts live until the last closure is
    // dropped, in whatever order the exit calls them.
    auto run = std::make_shared<RunningHost>(std::move(*slot_));
    slot_.reset();
    std::shared_ptr<base::WatchCell<bool>> listening = run->host ? run->host->shared->running() : nullptr;
    out.stop_host = [run, listening] {
        if (run->host) host::stop_host(*run->host);
        if (listening) listening->close();
    };
    out.cancel_tasks = [run] {
        for (auto& w : run->watchers) w->abort();
    };
    out.send_event_stop = [run] {
        if (run->events_tx) request_event_finish(*run->events_tx);
    };
    out.request_input_stop = [run] {
        if (run->input_control && run->input_tx) host::input::request_input_stop(*run->input_control, *run->input_tx);
    };
    if (run->input_thread) {
        // Ownership of the thread moves to the caller, who must join or detach it: destroying a
        // joinable std::thread ends the process.
        out.input_worker = std::move(run->input_thread->thread);
        run->input_thread.reset();
    }
    out.stop_capture = [run] {
        if (run->capture) run->capture->stop();
    };
    // The guard moves into the release closure, so the hosting lock outlives this call and no
    // start can fill the emptied slot until release runs. std::function needs a copyable closure,
    // hence the shared pointer around a guard that is moved.
    auto held = std::make_shared<base::AsyncMutex::Guard>(std::move(*guard));
    release = [held, run]() mutable { held->release(); };
    return Take::Taken;
}

// The shell's own start and stop run like the commands' (each on a strand of its own): the engine's
// tasks inherit the strand, so a completion and a cancellation of theirs never run on two of the
// runtime's threads at once.
void LiveHostingControl::stop_sharing_from_tray() {
    // The task's own reference keeps this object alive after the caller has returned.
    auto self = shared_from_this();
    asio::co_spawn(asio::make_strand(environment_.runtime), [self]() { return self->stop_sharing(std::nullopt); },
                   base::report_task_faults());
}

void LiveHostingControl::start_sharing(std::function<void(std::optional<CommandError>)> done) {
    auto self = shared_from_this();
    asio::co_spawn(
        asio::make_strand(environment_.runtime),
        [self, done]() -> asio::awaitable<void> {
            auto starting = self->start();
            auto result = co_await std::move(starting);
            // An empty optional means success. This runs on the runtime's strand, not on the
            // thread that called start_sharing.
            if (done) done(result ? std::nullopt : std::optional<CommandError>(std::move(result).error()));
        },
        base::report_task_faults());
}

void LiveHostingControl::announce_audit_state(const std::string& tip, const std::string& message) {
    hosting_->emit_host_notice(tip, message, std::nullopt);
    hosting_->publish();
}

// ---- settings and sessions while sharing runs

asio::awaitable<void> LiveHostingControl::apply_settings() {
    auto locking = lock();
    auto guard = co_await std::move(locking);
    if (!slot_ || !slot_->host) co_return;
    DeviceSets sets;
    settings::VideoQuality quality;
    {
        // Settings are copied out in a short scope, so their mutex is free again before the engine
        // and capture are touched.
        std::lock_guard lock(environment_.settings->mutex());
        sets = device_sets_from(environment_.settings->settings());
        quality = environment_.settings->settings().quality;
    }
    std::optional<std::pair<host::admission::SocketAddress, bool>> session;
    hosting_->with_state([&](HostingState& s) {
        if (s.session) session.emplace(s.session->addr, s.session->via_relay);
    });
    VideoTargets targets = idle_video_targets(quality);
    // An open session gets targets for its own route, direct or relayed; without one the idle
    // targets apply.
    if (session) targets = session_video_targets(quality, route_of(session->first, session->second));
    host::HostHandle& engine = *slot_->host;
    // The session is checked after each list is replaced, so a device that is newly blocked, or no
    // longer on the allow list, loses its open session now and not at its next connection.
    engine.shared->policy().replace_denylist(std::move(sets.blocked));
    host::disconnect_session_if_blocked(engine);
    engine.shared->policy().replace_allowlist(std::move(sets.allowed));
    host::disconnect_session_if_blocked(engine);
    engine.shared->replace_known_devices(std::move(sets.known));
    if (slot_->capture) {
        slot_->capture->set_bitrate(targets.bitrate);
        slot_->capture->set_frame_rate(targets.fps);
    }
}

asio::awaitable<bool> LiveHostingControl::disconnect_session(std::optional<std::uint64_t> session_id) {
    auto locking = lock();
    auto guard = co_await std::move(locking);
    if (!slot_ || !slot_->host) co_return false;
    if (!session_id) co_return host::disconnect_session(*slot_->host, std::nullopt);
    const std::uint32_t generation = hosting_->with_state([](HostingState& s) { return s.generation; });
    // The id carries the run in its upper 32 bits and the engine's session number in the lower 32.
    // With generation 3, 0x0000000300000007 closes session 7; once the run is generation 4 the
    // same id is refused, so a late command cannot cut a newer run's session. Only the low 20 bits
    // of the generation are compared, and session number 0 is refused.
    if ((*session_id & 0xFFFFFFFFu) == 0 || (*session_id >> 32) != (generation & 0xFFFFFu)) co_return false;
    co_return host::disconnect_session(*slot_->host, *session_id & 0xFFFFFFFFu);
}

asio::awaitable<SharingRestart> LiveHostingControl::restart_if_running() {
    auto locking = lock();
    auto guard = co_await std::move(locking);
    SharingRestart out;
    if (!slot_) co_return out;
    out.was_running = true;
    // A viewer in session is told that sharing starts again with new settings, not that it stopped.
    if (slot_->host) slot_->host->shared->restart_follows();
    // stop and check_and_start are the forms for a caller that already holds the hosting lock; it
    // stays held across both, so no other start or stop gets in between.
    auto stopping = stop(std::nullopt);
    const bool held = co_await std::move(stopping);
    auto starting = check_and_start();
    auto started = co_await std::move(starting);
    if (!started) {
        out.error = std::move(started).error();
        std::string notice =
            fmt::format("Paylaşım yeni ayarlarla yeniden açılamadığı için kapatıldı. {}", out.error->message);
        if (held) notice += fmt::format(" {}", kHeldInputAdvice);
        hosting_->with_state([&](HostingState& s) { s.notice = notice; });
        hosting_->publish();
        co_return out;
    }
    if (held) {
        // The advice of the stop joins whatever the new run has to say.
        hosting_->with_state([](HostingState& s) {
            // A notice set by the new start is kept and the advice appended after a space; without
            // one the advice stands alone.
            s.notice = s.notice ? fmt::format("{} {}", *s.notice, kHeldInputAdvice) : std::string(kHeldInputAdvice);
        });
        hosting_->publish();
    }
    co_return out;
}

asio::awaitable<void> LiveHostingControl::shut_down() {
    auto locking = lock();
    auto guard = co_await std::move(locking);
    // Set under the lock and before the stop, so a start still queued for the lock finds the flag
    // already set when its turn comes.
    shut_down_ = true;
    if (slot_) {
        auto stopping = stop(std::string("uygulama kapatıldı"));
        (void)co_await std::move(stopping);
    }
}

std::optional<media::source::EncoderInfo> LiveHostingControl::encoder_snapshot() {
    auto guard = lock_.try_lock();
    // The guard is held until return, so the run cannot be taken out of the slot while its encoder
    // is read.
    if (!guard || !slot_ || !slot_->capture) return std::nullopt;
    auto info = slot_->capture->encoder_info();
    if (!info || info->name.empty()) return std::nullopt;
    return info;
}

// ---- the published state and the consent answer

HostState LiveHostingControl::host_state() { return hosting_->snapshot(); }

void LiveHostingControl::publish_host_state() { hosting_->publish(); }

bool LiveHostingControl::consent_respond(std::uint64_t request_id, bool approve) {
    return hosting_->consent_respond(request_id, approve);
}


}  // namespace ryn::app::hosting
