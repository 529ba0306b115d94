// Which attempts take a place for their handshake, which give way to a newcomer, and the spare
// memory handed back once admitted connections have ended.

#include <asio/co_spawn.hpp>

#include <map>

#include "base/spare_memory.hpp"
#include "base/task_fault.hpp"
#include "rendezvous/server/server_impl.hpp"

namespace ryn::rendezvous::server {

namespace {

// How long ended connections are left to settle (their closing periods) before their memory goes
// back to the system.
constexpr auto kMemoryReturnDelay = std::chrono::seconds(5);

}  // namespace

// Starts a task that returns spare memory every 5 s until a whole period passes with no further
// departures, or the server has stopped. It holds only a weak pointer while asleep, so a waiting
// task does not keep the server alive; if the server is gone on waking, it simply ends.
void RendezvousServer::Impl::return_memory_when_settled() {
    std::weak_ptr<Impl> weak = shared_from_this();
    auto task = [weak]() -> asio::awaitable<void> {
        std::shared_ptr<base::TaskClock> clock;
        std::uint64_t seen = 0;
        if (auto self = weak.lock()) {
            clock = self->clock;
            std::lock_guard lock(self->mutex);
            seen = self->departures;
        }
        for (;;) {
            if (!clock) co_return;
            co_await clock->sleep_for(kMemoryReturnDelay);
            auto self = weak.lock();
            if (!self) co_return;
            // The callback holds the pointer to the counter and not the server itself. The loop
            // keeps the maximum: a failed exchange reloads seen_longest, so a longer time stored
            // meanwhile is not overwritten.
            base::return_spare_memory([longest = self->longest_memory_return_us](std::chrono::microseconds took) {
                auto seen_longest = longest->load();
                while (took.count() > seen_longest && !longest->compare_exchange_weak(seen_longest, took.count())) {
                }
            });
            std::lock_guard lock(self->mutex);
            ++self->totals.memory_returns;
            // If departures was 7 and is now 9, more connections ended during the wait and another
            // round follows with 9 as the mark. The pending flag is cleared under the same lock as
            // this comparison, so no departure can slip between the two.
            if (self->departures == seen || self->stopped) {
                self->memory_return_pending = false;
                co_return;
            }
            seen = self->departures;
        }
    };
    asio::co_spawn(executor, std::move(task), base::report_task_faults());
}

// Picks the handshake that gives way among those the predicate accepts, or null if there is none.
// The choice narrows from network to source address to the oldest ticket, so whoever holds the
// most places tends to pay. It only chooses; the caller ends the handshake. Expired tickets met on
// the way are removed from in_flight.
std::shared_ptr<RendezvousServer::Impl::AdmissionTicket> RendezvousServer::Impl::giving_way(
    const IpAddress& address, bool validated, const std::function<bool(const AdmissionTicket&)>& among) {
    std::vector<std::shared_ptr<AdmissionTicket>> candidates;
    bool unproven = false;
    for (auto it = in_flight.begin(); it != in_flight.end();) {
        auto t = it->second.lock();
        if (!t) {
            it = in_flight.erase(it);
            continue;
        }
        if (among(*t)) {
            unproven = unproven || !t->validated;
            candidates.push_back(std::move(t));
        }
        ++it;
    }
    // A validated newcomer displaces validated attempts only when no unproven one is among the
    // candidates.
    if (validated && unproven) std::erase_if(candidates, [](const auto& t) { return t->validated; });
    if (candidates.empty()) return nullptr;
    auto most = [this](auto key, const auto& from, const IpAddress& own) {
        std::vector<IpAddress> held;
        held.reserve(from.size());
        for (const auto& t : from) held.push_back(key(t->address));
        return most_held(held, own, random_below);
    };
    const auto network = most(network_of, candidates, network_of(address));
    std::erase_if(candidates, [&](const auto& t) { return network_of(t->address) != network; });
    const auto source = most(source_of, candidates, source_of(address));
    for (const auto& t : candidates) {  // oldest first, as in_flight is
        if (source_of(t->address) == source) return t;
    }
    return nullptr;
}

// Finds a place for a validated newcomer whose source or network is at its limit. A source at its
// own limit can only displace itself. Otherwise unproven attempts of the network go first, and
// then equal shares decide.
std::shared_ptr<RendezvousServer::Impl::AdmissionTicket> RendezvousServer::Impl::room_in_share(const IpAddress& address) {
    const auto source = source_of(address);
    const auto network = network_of(address);
    auto of_source = [&](const AdmissionTicket& t) { return source_of(t.address) == source; };
    if (handshakes_by_source->of_source(address) >= options.max_handshakes_per_address)
        return giving_way(address, true, of_source);
    auto unproven_of_network = [&](const AdmissionTicket& t) { return !t.validated && network_of(t.address) == network; };
    if (auto t = giving_way(address, true, unproven_of_network)) return t;
    std::map<IpAddress, std::size_t> held;
    for (const auto& [order, weak] : in_flight) {
        if (auto t = weak.lock(); t && network_of(t->address) == network) ++held[source_of(t->address)];
    }
    const std::size_t own = held.contains(source) ? held[source] : 0;
    // Counts the newcomer's source even when it holds nothing yet. With a network limit of 16 and
    // 4 sources, a source holding 3 gives 12 and may displace others in the network; one holding 4
    // gives 16 and must displace its own.
    const std::size_t sources = held.size() + (own == 0 ? 1 : 0);
    if (own * sources < options.max_handshakes_per_network)
        return giving_way(address, true, [&](const AdmissionTicket& t) { return network_of(t.address) == network; });
    return giving_way(address, true, of_source);
}

// Decides in order: an unvalidated attempt is asked to retry when handshakes are many, then the
// connection limits refuse, then the handshake limits look for someone to give way. Counters rise
// only on the final path, and evicted may be set even if the newcomer is then refused.
RendezvousServer::Impl::Admission RendezvousServer::Impl::admit(const std::shared_ptr<Impl>& self,
                                                                const IpAddress& address, bool validated,
                                                                std::shared_ptr<AdmissionTicket>& ticket,
                                                                std::shared_ptr<AdmissionTicket>& evicted) {
    if (!validated && handshakes >= options.retry_threshold) return Admission::retry;
    if (admitted >= options.max_connections || admitted_by_source->full(address)) return Admission::refuse_connection;
    if (handshakes_by_source->full(address)) {
        if (!validated) return Admission::retry;
        evicted = room_in_share(address);
    } else if (handshakes >= options.max_handshakes) {
        evicted = giving_way(address, validated, [](const AdmissionTicket&) { return true; });
    }
    if (evicted) evicted->handshake_over_locked();
    // Checked again because there may have been nobody to displace.
    if (handshakes >= options.max_handshakes || handshakes_by_source->full(address)) return Admission::refuse_handshake;
    ++handshakes;
    handshakes_by_source->add(address);
    ++admitted;
    admitted_by_source->add(address);
    ticket = std::make_shared<AdmissionTicket>(self, address, validated, next_attempt++);
    // The map's entry does not own the ticket; the caller's pointer keeps it alive. Rising order
    // numbers keep the oldest attempt first.
    in_flight[ticket->order] = ticket;
    return Admission::admit;
}

}  // namespace ryn::rendezvous::server
