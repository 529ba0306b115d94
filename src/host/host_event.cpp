#include "host/host_event.hpp"

namespace ryn::host {

bool HostEventChannel::try_send(HostEvent e) {
    const std::uint64_t owed = dropped_.exchange(0);
    e.dropped_before += owed;
    if (channel_.try_send(asio::error_code{}, std::move(e))) return true;
    dropped_.fetch_add(owed + 1);
    return false;
}

asio::awaitable<bool> HostEventChannel::send(HostEvent e, base::TaskClock& clock) {
    using namespace std::chrono_literals;
    const base::Instant deadline = clock.now() + std::chrono::duration_cast<base::Instant::duration>(base::Duration(2s));
    for (;;) {
        const std::uint64_t owed = dropped_.exchange(0);
        e.dropped_before += owed;
        if (channel_.try_send(asio::error_code{}, e)) co_return true;
        e.dropped_before -= owed;
        dropped_.fetch_add(owed);
        if (!channel_.is_open() || clock.now() >= deadline) break;
        co_await clock.sleep_for(10ms);
    }
    dropped_.fetch_add(1);
    co_return false;
}

}  // namespace ryn::host
