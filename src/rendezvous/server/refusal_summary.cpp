// Refusals counted and summed up in the log, at most one summary per interval.

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "base/race.hpp"
#include "base/task_fault.hpp"
#include "rendezvous/server/server_impl.hpp"

namespace ryn::rendezvous::server {

// The callers here hold `mutex`, because this reads and resets `unreported` and sets
// `last_report`. The line is returned instead of logged so that they can log it after unlocking.
// `now_anyway` skips the interval check but not the check for zero counts.
std::optional<std::string> RendezvousServer::Impl::refusal_report(bool now_anyway) {
    const auto now = clock->now();
    if (!now_anyway && last_report && now - *last_report < options.refusal_report_interval) return std::nullopt;
    const auto& u = unreported;
    if (u.retries + u.refused_handshakes + u.refused_connections + u.refused_lookups + u.refused_relays +
            u.evicted_handshakes + u.refused_registrations + u.trimmed_registrations ==
        0)
        return std::nullopt;
    // Set only when a line is produced, so a call that finds nothing to report does not push the
    // next summary back.
    last_report = now;
    auto line = fmt::format(
        "sınırlar: {} bağlantı denemesinden adres kanıtı istendi, {} el sıkışma ve {} bağlantı reddedildi, "
        "{} takılan el sıkışma yer açmak için kapatıldı, {} arama ve {} aktarıcı isteği geri çevrildi, "
        "{} kayıtta fazla yerel adres atıldı, {} bağlantı çok sık kaydolduğu için kapatıldı (şu an {} el sıkışma, "
        "{} bağlantı; başlangıçtan beri {} adres kanıtı, {} el sıkışma, {} bağlantı, {} arama, {} aktarıcı reddi)",
        u.retries, u.refused_handshakes, u.refused_connections, u.evicted_handshakes, u.refused_lookups,
        u.refused_relays, u.trimmed_registrations, u.refused_registrations, handshakes, admitted, totals.retries,
        totals.refused_handshakes, totals.refused_connections, totals.refused_lookups, totals.refused_relays);
    // Only the counts since the last summary start again; `totals` keeps counting from the start.
    unreported = {};
    return line;
}

// The member pointer picks the same counter in both sets. This takes `mutex` itself, so call it
// with the mutex released, as the lookup handler does.
void RendezvousServer::Impl::refused(std::uint64_t ServerCounters::*field) {
    std::optional<std::string> line;
    bool schedule = false;
    {
        std::lock_guard lock(mutex);
        ++(totals.*field);
        ++(unreported.*field);
        line = refusal_report();
        // Tested and set under one lock, so a burst of refusals within an interval starts one
        // delayed task, not one each.
        if (!line && !report_scheduled && !stopped) schedule = report_scheduled = true;
    }
    if (line) log(*line);
    if (schedule) report_when_due();
}

// The task holds only a weak pointer while it waits, so a pending summary does not keep the server
// alive.
void RendezvousServer::Impl::report_when_due() {
    std::weak_ptr<Impl> weak = shared_from_this();
    auto task = [weak]() -> asio::awaitable<void> {
        std::shared_ptr<base::TaskClock> task_clock;
        std::shared_ptr<base::WatchCell<bool>> stop;
        base::Instant due;
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex);
            task_clock = self->clock;
            stop = self->stopping;
            due = (self->last_report ? *self->last_report : self->clock->now()) +
                  std::chrono::duration_cast<base::Instant::duration>(self->options.refusal_report_interval);
        } else {
            co_return;
        }
        // Shutdown ends the wait (and writes the summary itself).
        auto wait = [stop, task_clock, due]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            auto stopped = stop->wait_for([](bool v) { return v; });
            auto slept = task_clock->sleep_until(due);
            (void)co_await (std::move(stopped) || std::move(slept));
        };
        co_await base::race_on_strand<void>(std::move(wait));
        auto self = weak.lock();
        if (!self) co_return;
        std::optional<std::string> line;
        {
            std::lock_guard lock(self->mutex);
            // Cleared under the same lock as the report, so a later refusal can schedule the next
            // task.
            self->report_scheduled = false;
            if (!self->stopped) line = self->refusal_report();
        }
        if (line) self->log(*line);
    };
    asio::co_spawn(executor, std::move(task), base::report_task_faults());
}

}  // namespace ryn::rendezvous::server
