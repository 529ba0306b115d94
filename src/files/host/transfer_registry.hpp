#pragma once
// The sharing host's record of its file service for one sharing run: the shared folder, the
// folder that receives uploads, the tables of pending upload offers and running transfers of every
// connection (one lock), the slots and counters that bound the work, and where file events go.
// It exists only while file sharing is on.

#include <asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/async_tools.hpp"
#include "files/cancel_signal.hpp"
#include "files/file_streams.hpp"
#include "net/quic/connection.hpp"

namespace ryn::files::host {

enum class FileActivityKind { Listed, Sent, Received };

// One served file operation, as the host reports it to the application.
struct FileActivity {
    FileActivityKind kind = FileActivityKind::Listed;
    std::string name;
    std::optional<std::string> sha256;
    asio::ip::udp::endpoint peer;
    std::uint64_t bytes = 0;  // for a download, what was handed to the connection, whole or not
    bool ok = false;
    // A download whose viewer reported that it did not take the file (it reset the stream): sent,
    // but not received there.
    bool peer_refused = false;
    friend bool operator==(const FileActivity&, const FileActivity&) = default;
};

// Offers an event without waiting; false when it was dropped (no receiver, full or closed).
using FileActivitySink = std::function<bool(FileActivity)>;

using ConnectionKey = const void*;
using TransferKey = std::pair<ConnectionKey, std::uint32_t>;

struct PendingUpload {
    std::string name;
    std::uint64_t size = 0;
    net::quic::ConnectionPtr connection;
};

inline constexpr std::uint64_t kMaxDownloadsAdmitted = 64;
inline constexpr std::size_t kDownloadSlots = 3;
inline constexpr std::uint64_t kMaxListingsRunning = 8;
inline constexpr std::uint64_t kMaxUploadsReceiving = 8;
inline constexpr std::size_t kMaxPendingOffersPerConnection = 256;
inline constexpr std::string_view kIncomingFolderName = "Gelen Dosyalar";

struct TransferRegistry {
    struct Config {
        // The shared folder as given; it is resolved once here (none when it is not a folder).
        std::string share_dir;
        FileServices services;
        FileActivitySink events;
    };
    explicit TransferRegistry(Config config);

    std::optional<std::string> share_root;  // canonical, links resolved
    std::string incoming_dir;               // "Gelen Dosyalar" inside the shared folder
    FileServices services;
    FileActivitySink event_sender;

    std::mutex mutex;  // guards the three tables below
    std::set<ConnectionKey> watched;
    std::map<TransferKey, PendingUpload> pending_offers;
    std::map<TransferKey, CancelWriter> running_transfers;

    base::AsyncSemaphore download_slots{kDownloadSlots};
    std::atomic<std::uint64_t> downloads_running{0};
    std::atomic<std::uint64_t> listings_running{0};
    std::atomic<std::uint64_t> uploads_running{0};

    // Called with the descriptor being read once a listed folder is open, before it is read
    // (tests swap the path here to show that the open handle is what gets read, or make the
    // reading fail).
    std::function<void(int)> after_folder_opened;

    void offer_event(FileActivity event) const {
        if (event_sender) (void)event_sender(std::move(event));
    }
};

// Adds 1 to `counter` while it is below `limit`; false when it is at the limit.
bool take_counted_slot(std::atomic<std::uint64_t>& counter, std::uint64_t limit);

// When the connection has closed: drops its pending offers and cancels and removes its running
// transfers, all under one holding of the lock. Ends quietly when the registry is gone.
asio::awaitable<void> reap_connection_transfers(ConnectionKey key, net::quic::ConnectionPtr connection,
                                                std::weak_ptr<TransferRegistry> registry);

// Starts the reaper for a connection the first time it is seen.
void watch_connection(const std::shared_ptr<TransferRegistry>& registry, const net::quic::ConnectionPtr& connection,
                      const asio::any_io_executor& ex);

}  // namespace ryn::files::host
