#pragma once
// Hosting control as the rest of the program reaches it: the one door to sharing's start and stop,
// its published state, the consent answer, the session cut, saved settings brought to a running
// share, and the exit's take-over of a running sharing. The shared state holds it
// (`shell::AppState::hosting`); the program installs the real one (LiveHostingControl), and until then
// the idle stand-in below answers as nothing hosts. Header-only, so that the shell and its tests
// need no link to hosting control.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "app/hosting/host_state.hpp"
#include "base/result.hpp"
#include "media/source/capture_types.hpp"
#include "wire/command_error.hpp"

namespace ryn::app::hosting {

// What the exit sequence needs of a running sharing, taken out of hosting control in one piece.
// Every member may be empty.
struct RunningSharing {
    std::function<void()> stop_host;          // closes connections with "paylasim durduruldu"
    std::function<void()> cancel_tasks;       // the sharing's background tasks, not awaited
    std::function<void()> send_event_stop;    // stop message to the host-event thread, non-waiting
    std::function<void()> request_host_stop;  // stop flag and Stop command, non-waiting
    std::function<void()> request_input_stop; // asks the input worker to end its loop
    std::optional<std::thread> input_worker;  // "ryn-girdi"
    std::function<void()> stop_capture;       // waits at most 4 s itself
};

// After settings that need a new run were saved: whether a running sharing was stopped and started
// again, and the start's refusal when it could not come back. A restart that fails leaves sharing
// off with the notice "Paylaşım yeni ayarlarla yeniden açılamadığı için kapatıldı. {}" published;
// held-input advice of the stop is kept in the notice of the new run.
struct SharingRestart {
    bool was_running = false;                 // false: nothing was stopped or started
    std::optional<wire::CommandError> error;  // the start's refusal
};

// Text put before the start's refusal when saved settings could not be brought to a running share.
inline constexpr const char* kRestartFailedWarning =
    "Ayarlar kaydedildi; ancak paylaşım yeni ayarlarla yeniden açılamadı ve kapatıldı. ";

// What the settings reply says of a restart: whether sharing came back, and the warning when it
// could not.
inline bool restarted(const SharingRestart& restart) { return restart.was_running && !restart.error; }
inline std::optional<std::string> restart_warning(const SharingRestart& restart) {
    if (!restart.error) return std::nullopt;
    return std::string(kRestartFailedWarning) + restart.error->message;
}

// Every call may come from any thread; the awaitable ones run on the caller's executor and wait for
// the hosting lock (granted in request order) where they change the running sharing. A caller keeps
// its own reference to the object for as long as it awaits one of them.
class HostingControl {
public:
    virtual ~HostingControl() = default;

    // ---- the shell's view

    virtual bool running_or_starting() = 0;
    // A viewer's session is open on this host, or a viewer waits for the consent prompt's answer.
    virtual bool session_or_consent_pending() { return false; }
    // A viewer's session is open on this host.
    virtual bool session_open() { return false; }
    virtual void cancel_pending_consent() = 0;

    enum class Take { Busy, None, Taken };
    // Without waiting: Busy when another task holds the hosting lock, None when sharing is off,
    // else the running sharing (the slot is left empty). `release` gives the lock back.
    virtual Take take_running_sharing(RunningSharing& out, std::function<void()>& release) = 0;
    // The tray's stop: runs on the asynchronous runtime, never on the caller's thread.
    virtual void stop_sharing_from_tray() = 0;
    // Starts sharing with the current settings (nothing to do when it already runs) on the
    // asynchronous runtime; `done` gets the command error when it could not start. Used to resume
    // sharing after an update. Never waits on the caller's thread.
    virtual void start_sharing(std::function<void(std::optional<wire::CommandError>)> done) = 0;
    // A change of the audit log's failing state: the host notice `tip` with `message`, then the
    // host state again (its one-line notice follows the audit state).
    virtual void announce_audit_state(const std::string& /*tip*/, const std::string& /*message*/) {}

    // ---- the commands' view (the stand-ins below host nobody: they answer "not sharing")

    // False until the program installs hosting control: the sharing commands then answer that this
    // part of the program is unavailable.
    virtual bool installed() { return false; }
    // The host-start command after its port was saved: starts sharing unless it already runs, and
    // answers the state afterwards or the reason it did not start.
    virtual asio::awaitable<base::Result<HostState, wire::CommandError>> start() {
        co_return base::Err{wire::CommandError{"internal", "Beklenmeyen bir sorun oluştu. Uygulamayı kapatıp yeniden açmayı deneyin."}};
    }
    // The host-stop command and the tray: stops a running sharing (bounded waits, held input
    // released, audit row, state published). With a reason, the reason becomes the published
    // notice even when sharing was already off.
    virtual asio::awaitable<void> stop_sharing(std::optional<std::string> /*reason*/) { co_return; }
    // The state of sharing as "ryn://host-state" carries it; takes no hosting lock.
    virtual HostState host_state() { return HostState{}; }
    // Sends the tooltip, "ryn://internet-state" when it changed, and "ryn://host-state".
    virtual void publish_host_state() {}
    // The consent command: true when the answer reached the waiting question; false for a stale,
    // repeated or undeliverable answer.
    virtual bool consent_respond(std::uint64_t /*request_id*/, bool /*approve*/) { return false; }
    // The disconnect command: without a number closes whatever session is open, with one only that
    // session of the current run. True when a session was closed.
    virtual asio::awaitable<bool> disconnect_session(std::optional<std::uint64_t> /*session_id*/) { co_return false; }
    // After the settings or device rules were saved: the device lists and video quality reach the
    // running host at once; a session whose device is no longer admitted is closed (code 13).
    virtual asio::awaitable<void> apply_settings() { co_return; }
    // After settings that need a new run were saved: a running sharing is stopped and started
    // again with the current settings.
    virtual asio::awaitable<SharingRestart> restart_if_running() { co_return SharingRestart{}; }
    // The running capture job's encoder, without waiting: nothing when sharing is off, the job has
    // no encoder name yet, or the hosting lock is held right now (a start or stop under way).
    virtual std::optional<media::source::EncoderInfo> encoder_snapshot() { return std::nullopt; }
    // The program's end, while the runtime still runs: stops a sharing still running (bounded
    // like any stop) and refuses every later start, so no task of hosting control is left on the
    // runtime once it has run dry.
    virtual asio::awaitable<void> shut_down() { co_return; }
};

// Nothing running: used until hosting control is wired in.
class IdleHosting final : public HostingControl {
public:
    bool running_or_starting() override { return false; }
    void cancel_pending_consent() override {}
    Take take_running_sharing(RunningSharing&, std::function<void()>&) override { return Take::None; }
    void stop_sharing_from_tray() override {}
    void start_sharing(std::function<void(std::optional<wire::CommandError>)> done) override {
        if (done) done(wire::CommandError{"internal", "Paylaşım bu sürümde başlatılamıyor."});
    }
};

}  // namespace ryn::app::hosting
