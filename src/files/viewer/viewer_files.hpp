#pragma once
// The viewer's per-session file-transfer record: the outstanding listing request, the pending
// downloads and upload offers, the running transfers with their cancel flags, the upload verdict
// slots and the three upload slots, all tables under one lock; the session's queue of file events
// and the progress reporter shared by downloads and uploads.

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async_tools.hpp"
#include "base/task_group.hpp"
#include "files/cancel_signal.hpp"
#include "files/file_streams.hpp"
#include "files/viewer/one_shot.hpp"
#include "wire/records.hpp"

namespace ryn::files::viewer {

struct ProgressEvent {
    std::uint32_t id = 0;
    bool up = false;
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;
    friend bool operator==(const ProgressEvent&, const ProgressEvent&) = default;
};
struct ListEvent {
    std::string path;
    std::vector<FileEntry> entries;
    friend bool operator==(const ListEvent&, const ListEvent&) = default;
};
struct DoneEvent {
    std::uint32_t id = 0;
    bool up = false;
    bool ok = false;
    std::string name;
    std::optional<std::string> msg;
    // A download saved under another name than the one asked for: a name too long for this file
    // system, one with characters it cannot hold, or one already taken. The user is told which.
    std::optional<std::string> saved_as = std::nullopt;
    friend bool operator==(const DoneEvent&, const DoneEvent&) = default;
};
using FileEvent = std::variant<ProgressEvent, ListEvent, DoneEvent>;

struct ViewerListing {
    std::string path;
    std::vector<FileEntry> entries;
    bool truncated = false;
    // Entries not shown because their names cannot be used here (the host's count and ours).
    std::uint64_t hidden = 0;
    friend bool operator==(const ViewerListing&, const ViewerListing&) = default;
};
// A listing, or the error text the host or the reader gave.
using ListReply = std::variant<ViewerListing, std::string>;

struct PendingListing {
    std::string request;
    std::uint64_t serial = 0;
    OneShotSender<ListReply> reply;
};
struct PendingDownload {
    std::string path;
    std::string name;   // as the transfer shows it
    std::string asked;  // the host's own name of the file, which the saved file may not carry
};
struct PendingOffer {
    std::string local_path;
    std::string name;
    std::uint64_t size = 0;
};
struct RunningTransfer {
    std::string name;
    CancelWriter cancel;
    bool up = false;
};
struct UploadOutcome {
    bool ok = false;
    std::optional<std::string> message;
};

inline constexpr std::size_t kFileEventQueue = 64;
inline constexpr std::size_t kUploadSlots = 3;

using FileEventChannel = asio::experimental::concurrent_channel<void(asio::error_code, FileEvent)>;

class ViewerFiles : public std::enable_shared_from_this<ViewerFiles> {
public:
    struct Config {
        net::quic::ConnectionPtr connection;
        asio::any_io_executor executor;  // where the file tasks of the session run
        FileServices services;
        std::optional<std::string> downloads_dir;
        // Called for every Done event at the moment it is posted, so that its audit row is
        // written even when the event never reaches the front end.
        std::function<void(const DoneEvent&)> on_done;
        // The group the session's file tasks (uploads, the handlers of the host's streams) run
        // in, so that whoever owns what they use can wait for them; a group of its own when absent.
        std::shared_ptr<base::TaskGroup> tasks;
    };
    explicit ViewerFiles(Config config);
    ~ViewerFiles();

    const net::quic::ConnectionPtr connection;
    const asio::any_io_executor executor;
    const FileServices services;
    const std::shared_ptr<base::TaskGroup> tasks;

    // Starts one of the session's file tasks on its executor, in its task group.
    template <class Task>
    void spawn(Task task) {
        tasks->spawn(executor, std::move(task));
    }

    // The receiving end of the event queue; it closes once the record and every waiting sender
    // are gone.
    std::shared_ptr<FileEventChannel> events() const { return events_; }

    std::optional<std::string> downloads_dir() const {
        std::lock_guard lock(dir_mutex_);
        return downloads_dir_;
    }
    // The application may learn the folder only once the session runs.
    void set_downloads_dir(std::optional<std::string> dir) {
        std::lock_guard lock(dir_mutex_);
        downloads_dir_ = std::move(dir);
    }
    std::uint32_t take_id();
    std::uint64_t take_list_serial() { return next_list_serial_.fetch_add(1); }

    std::mutex mutex;  // the transfer lock
    std::optional<PendingListing> pending_list;
    std::map<std::uint32_t, PendingOffer> offers;
    std::map<std::uint32_t, PendingDownload> downloads;
    std::map<std::uint32_t, RunningTransfer> running;
    std::map<std::uint32_t, OneShotSender<UploadOutcome>> upload_results;

    base::AsyncSemaphore upload_slots{kUploadSlots};

    // Posts without waiting: queued when there is room; when full a Progress event is dropped and
    // any other waits in a sender task of its own, in order. A Done event's audit hook runs here.
    void post(FileEvent event);
    void report_failed(std::uint32_t id, bool up, std::string name, std::string message);

    // For tests: the next id handed out.
    void set_next_id(std::uint32_t next) { next_id_ = next; }

private:
    struct QueueRef;
    std::shared_ptr<FileEventChannel> events_;
    std::shared_ptr<QueueRef> queue_ref_;
    std::function<void(const DoneEvent&)> on_done_;
    mutable std::mutex dir_mutex_;
    std::optional<std::string> downloads_dir_;
    std::atomic<std::uint64_t> next_list_serial_{1};
    std::atomic<std::uint32_t> next_id_{1};
};

// Posts Progress at most once per MiB moved and when the count reaches the total.
struct TransferProgress {
    std::shared_ptr<ViewerFiles> files;
    std::uint64_t last_reported = 0;
    std::uint64_t total = 0;
    std::uint32_t id = 0;
    bool up = false;
    void report(std::uint64_t moved);
};

// The pending download a Download or DownloadError header answers: the entry with the header's
// id when its path matches, else the lowest id requested with that path. Caller holds the lock.
std::optional<std::uint32_t> find_pending_download(const std::map<std::uint32_t, PendingDownload>& table, std::uint32_t id,
                                                   std::string_view path);

}  // namespace ryn::files::viewer
