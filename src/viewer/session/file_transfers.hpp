#pragma once
// What the session itself keeps of file transfers: the shared tables of one session, the file
// events, and the hooks that react to the host's answers.

#include <asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/task_group.hpp"
#include "base/watch.hpp"
#include "net/quic/connection.hpp"
#include "net/quic/stream.hpp"
#include "wire/command_error.hpp"
#include "wire/transport_error.hpp"
#include "viewer/session/host_messages.hpp"

namespace ryn::viewer {

inline constexpr std::size_t kFileEventCapacity = 64;

struct FileEvent {
    std::uint32_t id = 0;
    bool up = false;
    bool ok = false;
    std::string name;
    std::string msg;
};
using FileEventChannel = asio::experimental::concurrent_channel<void(asio::error_code, FileEvent)>;

struct ViewerFileTransfers {
    struct Offer { std::string name; };
    struct Download { std::string name; };
    struct Transfer { std::string name; std::shared_ptr<WatchSender<bool>> cancel; bool upload = false; };
    using UploadAnswer = std::shared_ptr<asio::experimental::concurrent_channel<void(asio::error_code, std::string)>>;

    quic::ConnectionPtr connection;
    std::shared_ptr<FileEventChannel> events;
    // The session's task group: a file event that has to wait for room waits in a task of it.
    std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>();
    std::mutex folder_mutex;
    std::optional<std::string> download_folder;

    std::mutex mutex;  // guards the tables
    std::map<std::uint32_t, Offer> offers;
    std::map<std::uint32_t, Download> downloads;
    std::map<std::uint32_t, Transfer> transfers;
    std::map<std::uint32_t, UploadAnswer> upload_answers;

    // The upload task of file transfer, started when the host accepts an offer. Not set until
    // file transfer is built; an accepted offer then only moves into the running table.
    std::function<void(std::shared_ptr<ViewerFileTransfers>, std::uint32_t, Offer, WatchReceiver<bool>, UploadAnswer)>
        start_upload;
    // Handles one file stream opened by the host; absent: the stream is refused.
    std::function<void(quic::BiStream)> handle_host_stream;
};

// Never blocks: queues at once when there is room, else a task waits for room; dropped when closed.
void post_file_event(const std::shared_ptr<ViewerFileTransfers>& files, FileEvent event);

// Hooks of file transfer that react to the host's answers.
void on_file_put_accept(const std::shared_ptr<ViewerFileTransfers>& files, const host_message::FilePutAccept& m);
void on_file_error(const std::shared_ptr<ViewerFileTransfers>& files, const host_message::FileError& m);

// The command error of a failed file command.
protocol::CommandError file_error_to_command_error(const protocol::TransportError& error);

}  // namespace ryn::viewer
