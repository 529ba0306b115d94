/*
 * Gives a viewer session its transfer ids, its queue of file events and the lookup that matches a
 * host's answer to a pending download. Transfers report through post, directly or by way of
 * TransferProgress and report_failed. The queue stays open as long as the record or a waiting
 * sender holds a QueueRef, so events still waiting outlive the record.
 */
#include "files/viewer/viewer_files.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "base/task_fault.hpp"

namespace ryn::files::viewer {

// One reference per sending end (the record, each waiting sender); the queue closes with the last.
struct ViewerFiles::QueueRef {
    explicit QueueRef(std::shared_ptr<FileEventChannel> ch) : channel(std::move(ch)) {}
    QueueRef(const QueueRef&) = delete;
    QueueRef& operator=(const QueueRef&) = delete;
    ~QueueRef() { channel->close(); }
    std::shared_ptr<FileEventChannel> channel;
};

// Declaration order matters here: config.executor is already moved from when events_ is built, so
// events_ uses the executor member, and queue_ref_ in turn needs events_.
ViewerFiles::ViewerFiles(Config config)
    : connection(std::move(config.connection)),
      executor(std::move(config.executor)),
      services(std::move(config.services)),
      tasks(config.tasks ? std::move(config.tasks) : std::make_shared<base::TaskGroup>()),
      events_(std::make_shared<FileEventChannel>(executor, kFileEventQueue)),
      queue_ref_(std::make_shared<QueueRef>(events_)),
      on_done_(std::move(config.on_done)),
      downloads_dir_(std::move(config.downloads_dir)) {}

ViewerFiles::~ViewerFiles() = default;

std::uint32_t ViewerFiles::take_id() {
    for (;;) {
        // The counter wraps from 4294967295 to 0; 0 is skipped because find_pending_download reads
        // it as no id.
        const std::uint32_t id = next_id_.fetch_add(1);
        if (id != 0) return id;
    }
}

void ViewerFiles::post(FileEvent event) {
    if (const auto* done = std::get_if<DoneEvent>(&event); done && on_done_) on_done_(*done);
    // The queue is offered a copy, so the event is still whole for the waiting task below.
    if (events_->try_send(asio::error_code{}, event)) return;
    if (std::holds_alternative<ProgressEvent>(event) || !events_->is_open()) return;
    auto ref = queue_ref_;
    auto wait = [ref, event = std::move(event)]() mutable -> asio::awaitable<void> {
        try {
            co_await ref->channel->async_send(asio::error_code{}, std::move(event), asio::use_awaitable);
        } catch (...) {
            // The queue closed meanwhile: the event is dropped.
        }
    };
    asio::co_spawn(executor, std::move(wait), base::report_task_faults());
}

void ViewerFiles::report_failed(std::uint32_t id, bool up, std::string name, std::string message) {
    post(DoneEvent{id, up, false, std::move(name), std::move(message)});
}

void TransferProgress::report(std::uint64_t moved) {
    // After a report at 0, a count of 1048575 is skipped and 1048576 is posted. A count below the
    // last one gives 0 instead of wrapping.
    const std::uint64_t since = moved > last_reported ? moved - last_reported : 0;
    if (moved != total && since <= 1048575) return;
    last_reported = moved;
    files->post(ProgressEvent{id, up, moved, total});
}

std::optional<std::uint32_t> find_pending_download(const std::map<std::uint32_t, PendingDownload>& table, std::uint32_t id,
                                                   std::string_view path) {
    if (table.empty()) return std::nullopt;
    if (id != 0) {
        auto it = table.find(id);
        if (it != table.end() && it->second.path == path) return id;
    }
    for (const auto& [key, entry] : table)
        if (entry.path == path) return key;  // the map is ordered: the first match is the lowest id
    return std::nullopt;
}

}  // namespace ryn::files::viewer
