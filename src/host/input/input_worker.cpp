/*
 * Runs the loop that applies remote input on one thread and tries to release what remote users
 * left pressed. Batches pass through an injector while the process-wide held table is kept
 * alongside; when a session ends, capture is unavailable or the loop stops, both are checked and
 * releases are retried or sent again. Failures become a notice, an audit line and a block reason,
 * which InputBlockState combines with capture failure for its watchers. Stop and session-end
 * requests change the shared control first and then queue a command to wake the loop.
 */
#include "host/input/input_worker.hpp"

#include <fmt/format.h>

#include <thread>

#include "host/input/held_inputs.hpp"

namespace ryn::host::input {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Retrying means the injector still has presses whose release the backend did not accept.
// Resending means it had none left, but the releases may not have arrived, so the table's entries
// are sent again.
enum class ReleaseState { Idle, Retrying, Resending };
enum class Verdict { Clear, StillHeld, Doubtful };

class Worker {
public:
    explicit Worker(InputWorkerContext& c) : c_(c), injector_(*c.backend, c.target) {}

    bool run() {
        for (;;) {
            std::optional<InputCommand> cmd;
            if (state_ == ReleaseState::Idle) {
                cmd = c_.commands->pop();
                if (!cmd) break;
                poll_ns_ = 0;
            } else {
                cmd = c_.commands->try_pop();
                if (!cmd) {
                    if (c_.commands->closed()) break;
                    c_.sleep(25ms);
                    // The first nine empty polls add 25 ms each up to 225, and the tenth resets
                    // the count and runs periodic, so it runs about every 250 ms.
                    if (poll_ns_ < 225'000'000) {
                        poll_ns_ += 25'000'000;
                    } else {
                        poll_ns_ = 0;
                        periodic();
                    }
                }
            }
            if (cmd) {
                if (auto* batch = std::get_if<std::vector<wire::InputEvent>>(&cmd->what)) apply_batch(*batch);
            }
            // The counter, not the command, carries the news: a full queue may refuse a
            // SessionEnded command, but the counter is compared after whatever command comes next.
            // Several ends seen at once lead to one check.
            const std::uint64_t ended = c_.control->sessions_ended.load();
            if (ended != seen_sessions_) {
                seen_sessions_ = ended;
                release_check();
                if (state_ == ReleaseState::Idle) {
                    last_failure_.reset();
                    clear_shown();
                }
            }
            if (c_.control->stop.load()) break;
        }
        release_check();
        for (int i = 0; i < 2 && state_ == ReleaseState::Retrying; ++i) {
            c_.sleep(50ms);
            release_check();
        }
        bool result = gave_up_;
        if (state_ != ReleaseState::Idle) {
            // Counted before the table is emptied. Both numbers describe the same presses, so the
            // larger is taken, not the sum.
            const std::size_t n = std::max(injector_.held(), count_held_inputs());
            release_held_inputs();
            const std::string message = fmt::format(
                "Paylaşım durdurulurken uzaktan basılı bırakılan tuş ya da fare düğmesi serbest bırakılamadı ya da "
                "bırakıldığı doğrulanamadı (kalan: {}).",
                n);
            log("girdi: " + message);
            audit(message);
            result = true;
        }
        return result;
    }

private:
    void log(const std::string& line) {
        if (c_.log) c_.log(line);
    }
    void audit(const std::string& detay) {
        if (c_.audit) c_.audit(detay);
    }
    void record_notice(std::optional<InputNotice> notice) {
        if (c_.record_notice) c_.record_notice(std::move(notice));
    }
    void publish() {
        if (c_.publish) c_.publish();
    }

    void apply_batch(const std::vector<wire::InputEvent>& batch) {
        if (!c_.capture_available->load()) {
            if (!capture_logged_) {
                log("girdi: ekran görüntüsü alınamadığı için uzaktan gelen fare/klavye uygulanmıyor");
                capture_logged_ = true;
            }
            release_check();
            return;
        }
        capture_logged_ = false;
        // Old entries get a last release and leave the table before new presses enter it;
        // otherwise a later resend would release keys that are now really held down.
        if (state_ == ReleaseState::Resending) {
            resend_held_releases();
            clear_held_inputs();
            state_ = ReleaseState::Idle;
            doubtful_ = false;
        }
        // Presses are recorded before they are injected, so a fault handler that runs in between
        // finds them. Releases wait until the batch went out.
        for (const auto& e : batch) {
            if (const auto* b = std::get_if<wire::MouseButton>(&e); b && b->down) track_held_input(e);
            if (const auto* k = std::get_if<wire::Key>(&e); k && k->down) track_held_input(e);
        }
        const InjectOutcome outcome = injector_.translate_input_events(batch);
        switch (outcome) {
        case InjectOutcome::Done:
            // Replaying the whole batch in order leaves only what is still down: for A down, A up
            // the press is already there and the release removes it.
            for (const auto& e : batch) track_held_input(e);
            if (injector_.held() == 0) {
                // Entries from a doubtful batch get one more release instead of being dropped.
                if (doubtful_) {
                    release_held_inputs();
                    doubtful_ = false;
                } else {
                    clear_held_inputs();
                }
            }
            success();
            break;
        case InjectOutcome::ElevatedWindow:
            // The injector counts these actions as done though the window may have ignored them,
            // so the table is kept as the only trace.
            doubtful_ = true;
            failure("elevated_window");
            break;
        case InjectOutcome::Blocked:
        case InjectOutcome::Unsupported:
            if (!doubtful_ && injector_.held() == 0) clear_held_inputs();
            failure(outcome == InjectOutcome::Blocked ? "blocked" : "unsupported");
            break;
        }
    }

    // Shows a reason once until it is cleared or replaced, and limits audit lines for a repeated
    // reason to one a minute. If "blocked" is audited at 0 s, cleared, and returns at 20 s, the
    // notice comes back without an audit line; returning at 70 s, it gets one.
    void failure(const std::string& reason) {
        const auto now = c_.clock();
        last_failure_ = now;
        if (shown_ == reason) return;
        shown_ = reason;
        const bool with_audit = !last_audited_ || last_audited_->first != reason || now - last_audited_->second >= 60s;
        if (with_audit) last_audited_ = std::make_pair(reason, now);
        report_block(reason, with_audit);
    }

    void success() {
        // A notice stays for 3 s after the last failure, so alternating results do not make it
        // flicker.
        if (!last_failure_ || c_.clock() - *last_failure_ >= 3s) clear_shown();
    }

    void clear_shown() {
        if (!shown_) return;
        shown_.reset();
        record_notice(std::nullopt);
        c_.block->set_reason(std::nullopt);
        c_.block->refresh();
        publish();
    }

    void report_block(const std::string& code, bool with_audit) {
        const std::string message(input_block_message(code));
        if (with_audit) audit(message);
        record_notice(InputNotice{code, message});
        c_.block->set_reason(code);
        c_.block->refresh();
        publish();
    }

    Verdict check() {
        const std::size_t held = injector_.held();
        if (held != 0 && injector_.release_all_pressed() != InjectOutcome::Done) {
            remaining_ = injector_.held();
            if (remaining_ != 0) return Verdict::StillHeld;
            // Nothing is left but the result was not Done: the releases were accepted with an
            // elevated window in the way, so they are unconfirmed.
            doubtful_ = true;
            return Verdict::Doubtful;
        }
        remaining_ = 0;
        if (doubtful_ && count_held_inputs() != 0) return Verdict::Doubtful;
        clear_held_inputs();
        doubtful_ = false;
        return Verdict::Clear;
    }

    void release_check() {
        const bool held_before = injector_.held() != 0;
        const Verdict v = check();
        // Trouble is reported only when leaving Idle; later moves between Retrying and Resending
        // stay silent.
        if (state_ == ReleaseState::Idle) {
            if (v == Verdict::Clear) return;
            if (v == Verdict::StillHeld) {
                state_ = ReleaseState::Retrying;
            } else {
                state_ = ReleaseState::Resending;
                resends_left_ = 40;
            }
            report_release_failure();
            return;
        }
        if (v == Verdict::StillHeld) {
            state_ = ReleaseState::Retrying;
        } else if (v == Verdict::Doubtful) {
            if (state_ != ReleaseState::Resending) {
                state_ = ReleaseState::Resending;
                resends_left_ = 40;
            }
        } else if (held_before || state_ == ReleaseState::Retrying) {
            state_ = ReleaseState::Idle;
            log("girdi: basılı kalan tuş/düğmeler bırakıldı");
            last_failure_.reset();
            clear_shown();
        }
    }

    void report_release_failure() {
        shown_ = "release_failed";
        last_failure_ = c_.clock();
        const std::string message =
            remaining_ != 0
                ? fmt::format("Uzaktan basılı bırakılan {} tuş ya da fare düğmesi serbest bırakılamadı (X sunucusu "
                              "girdiyi kabul etmiyor); yeniden deneniyor.",
                              remaining_)
                : std::string("Uzaktan basılı bırakılan tuş ya da fare düğmesi için bırakma gönderildi ama ekran kilidi ya da "
                              "parola penceresi klavyeyi tuttuğu için bırakma yerine ulaşmamış olabilir; yeniden deneniyor.");
        log("girdi: " + message);
        audit(message);
        record_notice(InputNotice{"release_failed", kHeldInputAdvice});
        publish();
    }

    void periodic() {
        if (state_ == ReleaseState::Retrying || (state_ == ReleaseState::Resending && injector_.held() != 0)) {
            release_check();
            return;
        }
        if (state_ != ReleaseState::Resending) return;
        resend_held_releases();
        const std::uint32_t before = resends_left_;
        if (resends_left_ > 0) --resends_left_;
        // The fortieth resend, after about 10 s of empty polls, is the last. The table is emptied,
        // but shown_ is kept so the advice stays up until a later clear_shown, and gave_up_ makes
        // run() return true.
        if (before <= 1) {
            state_ = ReleaseState::Idle;
            clear_held_inputs();
            doubtful_ = false;
            gave_up_ = true;
            log("girdi: bırakma yeniden gönderildi ama ulaştığı doğrulanamadı; uyarı ekranda bırakıldı");
        }
    }

    InputWorkerContext& c_;
    Injector injector_;
    ReleaseState state_ = ReleaseState::Idle;
    std::uint32_t resends_left_ = 0;
    std::uint64_t poll_ns_ = 0;
    std::optional<std::string> shown_;
    std::optional<Clock::time_point> last_failure_;
    std::optional<std::pair<std::string, Clock::time_point>> last_audited_;
    std::uint64_t seen_sessions_ = 0;
    bool capture_logged_ = false;
    bool doubtful_ = false;
    bool gave_up_ = false;
    std::size_t remaining_ = 0;
};

}  // namespace

std::string_view input_block_message(std::string_view code) {
    if (code == "blocked") {
        return "Karşı bilgisayar şu an fare ve klavyeyi kabul etmiyor. Kilit ekranı ya da yönetici parola penceresi açık "
               "olabilir.";
    }
    if (code == "elevated_window") {
        return "Karşı bilgisayarda yönetici olarak açılmış bir pencere var; bu pencerede fare ve klavye çalışmaz. "
               "Pencereyi karşıdaki kişi kapatabilir ya da uygulama orada yönetici olarak başlatılabilir.";
    }
    return "Bu bilgisayarda uzaktan fare ve klavye kullanılamıyor.";
}

void InputBlockState::set_reason(std::optional<std::string> code) {
    std::lock_guard lock(mutex_);
    reason_ = std::move(code);
}

void InputBlockState::set_capture_failed(bool failed) { capture_failed_.store(failed); }

// Capture failure hides the stored reason without erasing it, so the reason returns on the first
// refresh after capture recovers. The watch is set only when the state differs.
void InputBlockState::refresh() {
    host::session::InputState next;
    if (capture_failed_.load()) {
        next = {false, host::session::clean_reason_token("capture_failed")};
    } else {
        std::lock_guard lock(mutex_);
        if (reason_) next = {false, host::session::clean_reason_token(*reason_)};
    }
    if (watch_->get() != next) watch_->set(next);
}

// The flag goes up first, so a worker woken by the command sees it. If a full queue refuses the
// command, the flag is still read after the next one.
void request_input_stop(InputControl& control, InputCommandQueue& commands) {
    control.stop.store(true);
    commands.try_push(InputCommand{InputCommand::Stop{}});
}

void notify_input_session_end(InputControl& control, InputCommandQueue& commands) {
    control.sessions_ended.fetch_add(1);
    commands.try_push(InputCommand{InputCommand::SessionEnded{}});
}

// Blocks until the loop ends. Worker keeps a reference to this local context, so it must not
// outlive the call. True means a remote press may have been left down.
bool run_input_worker(InputWorkerContext context) {
    if (!context.clock) context.clock = [] { return Clock::now(); };
    if (!context.sleep) context.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    Worker worker(context);
    return worker.run();
}

}  // namespace ryn::host::input
