#include "viewer/session/file_transfers.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "viewer/session/control_loop.hpp"

namespace ryn::viewer {
namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kRefusedFileText = "Karşı bilgisayar bu dosyayı kabul etmedi.";
}  // namespace

void post_file_event(const std::shared_ptr<ViewerFileTransfers>& files, FileEvent event) {
    auto ch = files->events;
    if (!ch || !ch->is_open()) return;
    if (ch->try_send(asio::error_code{}, event)) return;
    files->tasks->spawn(ch->get_executor(), [ch, event = std::move(event)]() mutable -> asio::awaitable<void> {
        (void)co_await ch->async_send(asio::error_code{}, std::move(event), kTuple);
    });
}

void on_file_put_accept(const std::shared_ptr<ViewerFileTransfers>& files, const host_message::FilePutAccept& m) {
    if (!files) return;
    if (m.accepted) {
        std::optional<ViewerFileTransfers::Offer> offer;
        ViewerFileTransfers::UploadAnswer answer;
        std::optional<WatchReceiver<bool>> cancel_rx;
        std::shared_ptr<asio::experimental::concurrent_channel<void(asio::error_code, std::string)>> replaced;
        {
            std::lock_guard lock(files->mutex);
            auto it = files->offers.find(m.id);
            if (it == files->offers.end()) return;
            offer = std::move(it->second);
            files->offers.erase(it);
            auto [cancel_tx, rx] = make_watch<bool>(false);
            cancel_rx = std::move(rx);
            files->transfers[m.id] = ViewerFileTransfers::Transfer{
                offer->name, std::make_shared<WatchSender<bool>>(std::move(cancel_tx)), true};
            answer = std::make_shared<asio::experimental::concurrent_channel<void(asio::error_code, std::string)>>(
                files->events->get_executor(), 1);
            auto& slot = files->upload_answers[m.id];
            replaced = std::move(slot);
            slot = answer;
        }
        if (replaced) replaced->close();  // the older upload wakes without a value
        if (files->start_upload) files->start_upload(files, m.id, std::move(*offer), std::move(*cancel_rx), answer);
        return;
    }
    std::optional<ViewerFileTransfers::Offer> offer;
    {
        std::lock_guard lock(files->mutex);
        auto it = files->offers.find(m.id);
        if (it != files->offers.end()) {
            offer = std::move(it->second);
            files->offers.erase(it);
        }
    }
    if (offer) post_file_event(files, FileEvent{m.id, true, false, offer->name, std::string(kRefusedFileText)});
}

void on_file_error(const std::shared_ptr<ViewerFileTransfers>& files, const host_message::FileError& m) {
    if (!files) return;
    std::string text = clean_peer_text(m.message);
    if (text.empty()) text = kRefusedFileText;
    std::optional<ViewerFileTransfers::Offer> offer;
    std::optional<ViewerFileTransfers::Download> download;
    ViewerFileTransfers::UploadAnswer answer;
    {
        std::lock_guard lock(files->mutex);
        if (auto it = files->offers.find(m.id); it != files->offers.end()) {
            offer = std::move(it->second);
            files->offers.erase(it);
        }
        if (auto it = files->downloads.find(m.id); it != files->downloads.end()) {
            download = std::move(it->second);
            files->downloads.erase(it);
        }
        if (auto it = files->upload_answers.find(m.id); it != files->upload_answers.end()) {
            answer = std::move(it->second);
            files->upload_answers.erase(it);
        }
    }
    if (offer) {
        post_file_event(files, FileEvent{m.id, true, false, offer->name, text});
        if (answer) answer->close();
    } else if (download) {
        post_file_event(files, FileEvent{m.id, false, false, download->name, text});
        if (answer) answer->close();
    } else if (answer) {
        answer->try_send(asio::error_code{}, text);
    }
}

protocol::CommandError file_error_to_command_error(const protocol::TransportError& error) {
    using K = protocol::TransportErrorKind;
    std::string kind(protocol::transport_error_code(error));
    switch (error.kind()) {
        case K::Io:
        case K::Protocol:
        case K::Timeout:
        case K::Unexpected: return protocol::new_command_error(kind, error.text());
        case K::Closed: return protocol::new_command_error(kind, "Bağlantı kesildi.");
        default: return protocol::new_command_error(kind, protocol::transport_error_display(error));
    }
}

}  // namespace ryn::viewer
