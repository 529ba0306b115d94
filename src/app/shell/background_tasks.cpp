/*
 * Polls the process-wide fault counter on a timer and reports an increase as an audit row and, if
 * a callback was given, a notice. Each wait arms the next one until stop is called.
 */
#include "app/shell/background_tasks.hpp"

#include <atomic>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "app/crash/fault_state.hpp"

namespace ryn::app::shell {

namespace {

struct Watcher : FaultWatcher, std::enable_shared_from_this<Watcher> {
    std::atomic<bool> stopped{false};
    asio::steady_timer timer;
    std::shared_ptr<AppState> state;
    std::function<void(const std::string&, const std::string&)> notify;
    std::uint32_t last_seen;
    std::chrono::milliseconds period;

    // Starting from the present count means faults from before the watcher existed are not
    // reported.
    Watcher(asio::io_context& io, std::shared_ptr<AppState> s, std::function<void(const std::string&, const std::string&)> n,
            std::chrono::milliseconds p)
        : timer(io), state(std::move(s)), notify(std::move(n)), last_seen(crash::g_panic_count.load()), period(p) {}

    void arm() {
        timer.expires_after(period);
        // The handler holds a shared pointer to the watcher, so dropping the returned handle does
        // not end the watch; stop does.
        timer.async_wait([self = shared_from_this()](std::error_code ec) {
            // The flag is needed besides the error code: a wait that has already expired can no
            // longer be cancelled, and its handler would arm the timer again.
            if (ec || self->stopped.load()) return;
            self->tick();
            self->arm();
        });
    }

    void stop() override {
        stopped.store(true);
        // Timers are not safe for concurrent use, so the cancel is posted to the timer's executor
        // instead of running on the caller's thread.
        asio::post(timer.get_executor(), [self = shared_from_this()] { self->timer.cancel(); });
    }

    void tick() {
        const std::uint32_t now = crash::g_panic_count.load();
        // Several faults within one period give a single report: if the count goes from 2 to 5,
        // one row is written, with the latest text.
        if (now == last_seen) return;
        last_seen = now;
        std::string text;
        {
            crash::LastPanicText& last = crash::last_panic_text();
            // Held just for the copy, so a thread recording a new fault does not wait for the
            // audit write below.
            std::lock_guard lock(last.mutex);
            text = last.text;
        }
        audit::audit_insert(*state->audit, audit::AuditRowInput{"uygulama_hatasi", "uygulama", std::nullopt, std::nullopt, text});
        if (notify) {
            notify("uygulama_hatasi",
                   "Uygulamada beklenmeyen bir hata oluştu. Bir şeyler çalışmıyorsa uygulamayı kapatıp yeniden açın.");
        }
    }
};

}  // namespace

std::shared_ptr<FaultWatcher> start_fault_watcher(asio::io_context& runtime, std::shared_ptr<AppState> state,
                                                 std::function<void(const std::string&, const std::string&)> notify,
                                                 std::chrono::milliseconds period) {
    auto watcher = std::make_shared<Watcher>(runtime, std::move(state), std::move(notify), period);
    // Arming has to wait until make_shared is done, because shared_from_this throws while no
    // shared pointer owns the object.
    watcher->arm();
    return watcher;
}

}  // namespace ryn::app::shell
