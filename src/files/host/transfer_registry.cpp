/*
 * Sets up the state shared by a sharing run and clears a connection's part of it when that
 * connection closes. watch_connection starts one reaper per connection key, which waits for the
 * close and then empties that key's entries from all three tables. The counters are separate
 * atomics and need no lock.
 */
#include "files/host/transfer_registry.hpp"

#include <asio/co_spawn.hpp>
#include <sys/stat.h>

#include "base/task_fault.hpp"
#include "files/path_within_root.hpp"

namespace ryn::files::host {

TransferRegistry::TransferRegistry(Config config)
    : services(std::move(config.services)), event_sender(std::move(config.events)) {
    struct stat st {};
    auto canonical = canonical_path(config.share_dir);
    // If the path does not resolve or is not a folder, share_root stays empty and upload offers
    // are refused.
    if (canonical && ::stat(canonical->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) share_root = std::move(canonical);
    incoming_dir = (share_root ? *share_root : config.share_dir) + "/" + std::string(kIncomingFolderName);
}

bool take_counted_slot(std::atomic<std::uint64_t>& counter, std::uint64_t limit) {
    auto current = counter.load();
    // A failed exchange reloads current, so the limit is tested again before each try: at limit 8,
    // a count of 7 becomes 8 and the next caller gets false.
    while (current < limit) {
        if (counter.compare_exchange_weak(current, current + 1)) return true;
    }
    return false;
}

asio::awaitable<void> reap_connection_transfers(ConnectionKey key, net::quic::ConnectionPtr connection,
                                                std::weak_ptr<TransferRegistry> registry) {
    (void)co_await connection->closed();
    connection.reset();
    // The registry is held weakly, so a reaper waiting on a long connection does not keep a
    // finished sharing run alive.
    auto reg = registry.lock();
    if (!reg) co_return;
    std::vector<PendingUpload> dropped;
    std::vector<CancelWriter> released;
    {
        std::lock_guard lock(reg->mutex);
        reg->watched.erase(key);
        for (auto it = reg->pending_offers.lower_bound({key, 0}); it != reg->pending_offers.end() && it->first.first == key;) {
            dropped.push_back(std::move(it->second));
            it = reg->pending_offers.erase(it);
        }
        for (auto it = reg->running_transfers.lower_bound({key, 0});
             it != reg->running_transfers.end() && it->first.first == key;) {
            // The signal is given before the writer is moved out of the table.
            if (it->second.has_reader()) it->second.cancel();
            released.push_back(std::move(it->second));
            it = reg->running_transfers.erase(it);
        }
    }
    // Handles are released outside the lock: an offer may hold the last handle on a connection.
}

void watch_connection(const std::shared_ptr<TransferRegistry>& registry, const net::quic::ConnectionPtr& connection,
                      const asio::any_io_executor& ex) {
    const ConnectionKey key = connection->key();
    {
        std::lock_guard lock(registry->mutex);
        // Only the insertion that is new goes on to spawn, so simultaneous requests cannot start
        // two reapers.
        if (!registry->watched.insert(key).second) return;
    }
    asio::co_spawn(ex, reap_connection_transfers(key, connection, registry), base::report_task_faults());
}

}  // namespace ryn::files::host
