// Stopping sharing in a fixed, bounded order, and the two supervisors that stop it when a part of
// it fails on its own.

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "app/crash/fault_hook.hpp"
#include "host/input/held_inputs.hpp"
#include "app/hosting/live_hosting_control.hpp"

namespace ryn::app::hosting {

namespace {

constexpr const char* kFaultNotice =
    "Uygulamanın bir bölümü beklenmedik şekilde durduğu için paylaşım kapatıldı. Paylaşımı yeniden açabilirsiniz; sorun "
    "yinelenirse uygulamayı kapatıp yeniden açın.";
constexpr const char* kListeningLostNotice =
    "Paylaşım beklenmedik şekilde durdu: bu bilgisayar artık bağlantı kabul edemiyordu (ağ bağlantısı kesilmiş ya da "
    "değişmiş olabilir). Paylaşımı yeniden açın.";

void audit_host(audit::AuditLog& audit, const std::string& tip, std::optional<std::string> detay) {
    audit::audit_insert(audit, audit::AuditRowInput{tip, "host", std::nullopt, std::nullopt, std::move(detay)});
}

}  // namespace

void request_event_finish(HostingEventQueue& events) { events.try_push(HostingEvent{HostingEvent::Finish{}}); }

// A stop takes the run apart in a fixed order, each wait bounded: the consent question, the engine,
// the event thread, the input worker (releasing what it may have left held), the capture job, and
// the state published last.
asio::awaitable<bool> LiveHostingControl::stop(std::optional<std::string> reason) {
    std::optional<RunningHost> taken = std::move(slot_);
    slot_.reset();
    if (!taken) {
        if (reason) {
            hosting_->with_state([&](HostingState& s) { s.notice = reason; });
            hosting_->publish();
        }
        co_return false;
    }
    RunningHost run = std::move(*taken);
    asio::steady_timer timer(co_await asio::this_coro::executor);

    const std::optional<std::uint64_t> asked = refuse_waiting_consent();
    auto shutting = shut_engine(run, timer);
    co_await std::move(shutting);
    auto finishing = finish_event_thread(run, timer);
    co_await std::move(finishing);
    auto ending = finish_input_worker(run);
    const bool held = co_await std::move(ending);

    std::optional<std::string> notice = reason;
    if (held) notice = reason ? *reason + " " + kHeldInputAdvice : std::string(kHeldInputAdvice);
    if (run.capture) {
        auto stopping = stop_capture_job(run.capture);
        co_await std::move(stopping);
    }
    announce_stopped(asked, notice);
    co_return held;
}

// A question the engine still waits on is refused at once. The event thread may take the question
// off the screen as an ordinary refusal before the state is reset; the front end is still told that
// it ended because sharing stopped. Returns the question's number.
std::optional<std::uint64_t> LiveHostingControl::refuse_waiting_consent() {
    const std::optional<std::uint64_t> asked = hosting_->with_state([](HostingState& s) {
        return s.pending_consent ? std::optional<std::uint64_t>(s.pending_consent->request_id) : std::nullopt;
    });
    hosting_->cancel_pending_consent();
    return asked;
}

// The engine: every connection closed, its tasks waited for (bounded inside); then time for the
// event thread to record the session's end, and the forwarding tasks ended.
asio::awaitable<void> LiveHostingControl::shut_engine(RunningHost& run, asio::steady_timer& timer) {
    const StopLimits& limits = options_.limits;
    if (run.host) {
        std::shared_ptr<base::WatchCell<bool>> listening = run.host->shared->running();
        auto shutting = host::shutdown_host(std::move(run.host));
        co_await std::move(shutting);
        // Whoever still watches the listener learns that it is gone.
        listening->close();
    }
    for (int i = 0; i < limits.drain_checks; ++i) {
        if (!hosting_->with_state([](HostingState& s) { return s.session.has_value(); })) break;
        timer.expires_after(limits.drain_step);
        co_await timer.async_wait(asio::use_awaitable);
    }
    for (auto& w : run.watchers) w->abort();
}

// Finish for the event thread, waiting a bounded time for room, then for its end; a thread that
// does not end in time is left with its events turned off.
asio::awaitable<void> LiveHostingControl::finish_event_thread(RunningHost& run, asio::steady_timer& timer) {
    const StopLimits& limits = options_.limits;
    if (run.events_tx) {
        const auto deadline = std::chrono::steady_clock::now() + limits.finish_queue;
        for (;;) {
            const auto offer = run.events_tx->try_push(HostingEvent{HostingEvent::Finish{}});
            if (offer != HostingEventQueue::Offer::Full) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                if (run.events_enabled) run.events_enabled->store(false);
                break;
            }
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    if (!run.event_thread) co_return;
    auto joining = base::join_with_deadline(std::move(*run.event_thread), limits.event_thread, limits.join_poll);
    run.event_thread.reset();
    auto ended = co_await std::move(joining);
    if (ended) co_return;
    if (run.events_enabled) run.events_enabled->store(false);
    log("paylaşım durdurulurken olay iş parçacığı zamanında bitmedi; beklenmeden devam edildi");
    audit_host(*environment_.audit, "host_hata",
               "Paylaşım durdurulurken olay kayıtlarını yazan bölüm yanıt vermedi; son olaylar kayda geçmemiş olabilir.");
}

// The input worker: told to end, waited for, and what it may have left held released. True when
// remote input may still be held.
asio::awaitable<bool> LiveHostingControl::finish_input_worker(RunningHost& run) {
    const StopLimits& limits = options_.limits;
    if (run.input_control && run.input_tx) host::input::request_input_stop(*run.input_control, *run.input_tx);
    if (!run.input_thread) co_return false;
    auto joining = base::join_with_deadline(std::move(*run.input_thread), limits.input_thread, limits.join_poll);
    run.input_thread.reset();
    auto ended = co_await std::move(joining);
    if (ended) co_return *ended;
    const bool held = host::input::count_held_inputs() > 0;
    auto releasing = blocking_for([] { (void)host::input::release_held_inputs(); }, limits.release);
    (void)co_await std::move(releasing);
    log("paylaşım durdurulurken girdi iş parçacığı zamanında bitmedi; beklenmeden devam edildi");
    audit_host(*environment_.audit, "girdi_engellendi",
               "Paylaşım durdurulurken uzaktan fare/klavyeyi uygulayan bölüm yanıt vermedi; basılı kalan tuş olabilir.");
    co_return held;
}

void LiveHostingControl::announce_stopped(std::optional<std::uint64_t> asked, const std::optional<std::string>& notice) {
    std::optional<ConsentRequest> pending;
    hosting_->with_state([&](HostingState& s) {
        pending = std::move(s.pending_consent);
        s.pending_consent.reset();
        s.running = false;
        s.bound_addr.reset();
        s.session.reset();
        s.capture.reset();
        s.input_notice.reset();
        s.registration.reset();
        s.share_dir.reset();
        s.file_sharing = false;
        s.notice = notice;
    });
    if (pending) {
        hosting_->emit_consent_closed(pending->request_id, "host_stopped");
    } else if (asked) {
        hosting_->emit_consent_closed(*asked, "host_stopped");
    }
    audit_host(*environment_.audit, "host_durduruldu", notice);
    hosting_->publish();
}

asio::awaitable<void> LiveHostingControl::stop_sharing(std::optional<std::string> reason) {
    auto locking = lock();
    auto guard = co_await std::move(locking);
    auto stopping = stop(std::move(reason));
    (void)co_await std::move(stopping);
}

asio::awaitable<void> LiveHostingControl::stop_capture_job(std::shared_ptr<SharingCapture> capture) {
    auto stopping = blocking_for([capture] { capture->stop(); }, options_.limits.capture_stop);
    if (!co_await std::move(stopping)) log("paylaşım durdurulurken ekran yakalama zamanında bitmedi; beklenmeden devam edildi");
}

asio::awaitable<void> LiveHostingControl::stop_after_fault(std::uint32_t generation) {
    auto locking = lock();
    auto guard = co_await std::move(locking);
    if (slot_ && slot_->generation == generation) {
        auto stopping = stop(std::string(kFaultNotice));
        (void)co_await std::move(stopping);
    }
}

asio::awaitable<void> LiveHostingControl::watch_host_end(std::shared_ptr<base::WatchCell<bool>> listening,
                                                         std::shared_ptr<host::HostShared> engine, std::uint32_t generation) {
    auto waiting = listening->wait_for([](bool v) { return !v; });
    const bool still = co_await std::move(waiting);
    if (still) co_return;  // the watch was closed while the host listened: a stop took it away
    // A stop ends the listener on purpose, and a restart holds the hosting lock until the new run
    // is bound: waiting for that lock here must neither hold up the old engine (its endpoint and
    // socket) nor outlast the stop.
    if (engine->stopping()) co_return;
    const std::weak_ptr<host::HostShared> weak_engine = engine;
    engine.reset();
    auto locking = lock();
    auto guard = co_await std::move(locking);
    const auto still_there = weak_engine.lock();
    if (!slot_ || slot_->generation != generation || listening->get() || !still_there || still_there->stopping()) {
        co_return;
    }
    log("paylaşım: dinleme beklenmedik şekilde durdu; paylaşım kapatılıyor");
    auto audit = environment_.audit;
    auto writing = blocking([audit] {
        audit_host(*audit, "host_hata",
                   "Bu bilgisayar bağlantı kabul edemez hale geldi (ağ bağlantısı kesilmiş olabilir); paylaşım kapatıldı.");
    });
    co_await std::move(writing);
    auto stopping = stop(std::string(kListeningLostNotice));
    (void)co_await std::move(stopping);
}

void LiveHostingControl::report_host_task_failure(std::uint32_t generation, const std::string& part) {
    const std::size_t released = host::input::release_held_inputs();
    log(fmt::format("paylaşımın {} bölümü beklenmedik şekilde sonlandı; paylaşım kapatılıyor (bırakılan tuş/düğme: {})",
                    part, released));
    audit_host(*environment_.audit, "host_hata",
               fmt::format("Uygulamanın {} bölümü beklenmedik şekilde durdu; paylaşım kapatıldı.", part));
    auto self = shared_from_this();
    asio::co_spawn(environment_.runtime, [self, generation]() { return self->stop_after_fault(generation); },
                   base::report_task_faults());
}

}  // namespace ryn::app::hosting
