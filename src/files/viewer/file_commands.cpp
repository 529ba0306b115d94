/*
 * The list, download and upload commands check the session and the path, record the request in the
 * shared ViewerFiles, and then send the control message, so that an early answer already finds its
 * entry. Answers are matched to those entries by on_put_accept and on_file_error here and by the
 * handlers of the host's streams. The mutex covers only short reads and changes of the shared maps
 * and is not held across a co_await. Whoever takes an entry out of offers or downloads becomes
 * responsible for its outcome, which keeps one transfer from being reported as failed twice.
 */
#include "files/viewer/file_commands.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "files/fd.hpp"
#include "files/name_rules.hpp"
#include "wire/text_clean.hpp"
#include "files/viewer/upload_sender.hpp"

namespace ryn::files::viewer {

namespace {

using namespace asio::experimental::awaitable_operators;
using wire::CommandError;
using wire::TransportError;

constexpr std::string_view kNoSession = "Açık bir bağlantı yok.";
constexpr std::string_view kPathTooLong = "Dosya yolu çok uzun.";
constexpr std::string_view kTooManyQueued = "Çok fazla dosya sırada. Biraz sonra yeniden deneyin.";
constexpr std::string_view kConnectionLost = "Bağlantı kesildi.";
constexpr std::string_view kCancelled = "İptal edildi.";

CommandError no_session() { return wire::new_command_error("no_session", std::string(kNoSession)); }
CommandError path_too_long() { return wire::new_command_error("invalid", std::string(kPathTooLong)); }

// Valid UTF-8 is measured by its decoded length, so "ş" counts once although it takes two bytes.
// Text that does not decode falls back to its byte count, so it still meets a limit.
std::size_t char_count(std::string_view text) {
    if (auto cps = wire::decode_utf8(text)) return cps->size();
    return text.size();
}

// Both separators count, and trailing ones are dropped first: "C:\a\b.txt\" gives "b.txt". A path
// made only of separators gives an empty string, which the caller has to replace.
std::string last_component(std::string_view path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    const auto cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace

wire::CommandError file_error_to_command_error(const TransportError& error) {
    using K = wire::TransportErrorKind;
    switch (error.kind()) {
        case K::Io: return wire::new_command_error("io", error.text());
        case K::Protocol: return wire::new_command_error("protocol", error.text());
        case K::Timeout: return wire::new_command_error("timeout", error.text());
        case K::Unexpected: return wire::new_command_error("unexpected", error.text());
        case K::Closed: return wire::new_command_error("closed", std::string(kConnectionLost));
        default: break;
    }
    return wire::new_command_error(std::string(wire::transport_error_code(error)), wire::transport_error_display(error));
}

// Only one listing can wait at a time. The call parks a one-shot sender in pending_list, sends the
// request, and then waits until a stream handler delivers a ListReply, the slot closes, or the
// deadline passes.
asio::awaitable<base::Result<ViewerListing, CommandError>> ft_list(std::shared_ptr<ViewerFiles> files, ControlSender send,
                                                             std::optional<std::string> path) {
    if (!files) co_return base::Err{no_session()};
    std::string text = path.value_or(std::string());
    if (char_count(text) > kMaxCommandPathChars) co_return base::Err{path_too_long()};
    if (!parse_share_path(text)) co_return base::Err{file_error_to_command_error(TransportError::protocol("Bu klasör açılamıyor."))};
    // The serial tells this call's entry from a later one, even when both ask for the same path.
    const std::uint64_t serial = files->take_list_serial();
    auto [reply_tx, reply_rx] = make_one_shot<ListReply>(files->executor);
    // The older entry is moved out under the lock but destroyed after it, because destroying its
    // sender closes the channel and wakes the call that waits there.
    std::optional<PendingListing> replaced;
    {
        std::lock_guard lock(files->mutex);
        replaced = std::move(files->pending_list);
        files->pending_list = PendingListing{text, serial, std::move(reply_tx)};
    }
    replaced.reset();  // an older call waiting on it fails now
    auto& clock = *files->services.clock;
    // The deadline is fixed before the send, so time spent waiting for room in the control queue
    // uses up part of it.
    const auto deadline = clock.now() + kFrameDeadline;
    wire::ViewerControl request = wire::FileListReq{text};
    auto sent_op = send(std::move(request));
    auto sent = co_await std::move(sent_op);
    if (!sent) co_return base::Err{file_error_to_command_error(sent.error())};
    auto receive = reply_rx.receive();
    auto sleep = clock.sleep_until(deadline);
    auto r = co_await (std::move(receive) || std::move(sleep));
    // Index 1 means the sleep ended first. The entry is withdrawn only if its serial still
    // matches, since a newer call may have put its own entry there and must keep waiting on it.
    if (r.index() == 1) {
        std::optional<PendingListing> mine;
        {
            std::lock_guard lock(files->mutex);
            if (files->pending_list && files->pending_list->serial == serial) {
                mine = std::move(files->pending_list);
                files->pending_list.reset();
            }
        }
        co_return base::Err{file_error_to_command_error(TransportError::timeout("Klasör listesi gelmedi."))};
    }
    auto& reply = std::get<0>(r);
    // An empty reply means the sender was dropped without a value, as happens when a newer ft_list
    // replaces this one.
    if (!reply) co_return base::Err{file_error_to_command_error(TransportError::unexpected("Bu istek yerine yenisi gönderildi."))};
    if (auto* listing = std::get_if<ViewerListing>(&*reply)) co_return std::move(*listing);
    // The other alternative of ListReply is a text for the user, which becomes an io error.
    co_return base::Err{file_error_to_command_error(TransportError::io(std::get<std::string>(*reply)))};
}

// Returns the transfer id once the request has been sent. The data arrives later on a stream the
// host opens, and the end of the transfer is told through events rather than through this result.
asio::awaitable<base::Result<std::uint32_t, CommandError>> ft_download(std::shared_ptr<ViewerFiles> files, ControlSender send,
                                                                 std::string path) {
    if (!files) co_return base::Err{no_session()};
    if (char_count(path) > kMaxCommandPathChars) co_return base::Err{path_too_long()};
    auto names = parse_share_path(path);
    // A path that parses to no components names the share's root, which is no file to download.
    if (!names || names->empty()) co_return base::Err{file_error_to_command_error(TransportError::protocol("Bu dosya indirilemiyor."))};
    std::string name = sanitize_file_name(names->back());
    const std::uint32_t id = files->take_id();
    {
        std::lock_guard lock(files->mutex);
        // The limit covers downloads still waiting for their stream and those already running,
        // while running uploads are left out. With 30 waiting and 2 running the count is 32, and
        // the next request is refused.
        std::size_t queued = files->downloads.size();
        for (const auto& [key, t] : files->running)
            if (!t.up) ++queued;
        if (queued >= kMaxQueuedDownloads) {
            co_return base::Err{file_error_to_command_error(TransportError::io(std::string(kTooManyQueued)))};
        }
        // Two names are kept: the sanitized one for saving and display, and the last component as
        // asked, which handle_download compares with the final file name. The entry goes in before
        // the send because the host's stream could otherwise arrive with nothing to match.
        files->downloads[id] = PendingDownload{path, name, names->back()};
    }
    // The total is 0 because the size is unknown until the host's download header arrives.
    files->post(ProgressEvent{id, false, 0, 0});
    wire::ViewerControl request = wire::FileGet{id, path};
    auto sent_op = send(std::move(request));
    auto sent = co_await std::move(sent_op);
    if (!sent) {
        // While the send was waiting, a cancel or the end of the session may already have taken
        // the entry and reported it. Only an entry that is still here is reported now; the command
        // returns its error in both cases.
        std::optional<PendingDownload> removed;
        {
            std::lock_guard lock(files->mutex);
            if (auto it = files->downloads.find(id); it != files->downloads.end()) {
                removed = std::move(it->second);
                files->downloads.erase(it);
            }
        }
        if (removed) files->report_failed(id, false, std::move(removed->name), std::string(kConnectionLost));
        co_return base::Err{file_error_to_command_error(sent.error())};
    }
    co_return id;
}

// Only offers the file: its bytes are sent after the host accepts, when on_put_accept starts the
// upload task. The returned id names the transfer in later events and in ft_cancel.
asio::awaitable<base::Result<std::uint32_t, CommandError>> ft_upload(std::shared_ptr<ViewerFiles> files, ControlSender send,
                                                               std::string local_path) {
    if (!files) co_return base::Err{no_session()};
    if (char_count(local_path) > kMaxCommandPathChars) co_return base::Err{path_too_long()};
    // The opened object itself must be a regular file (links followed to what they name).
    auto check_job = [local_path]() -> base::Result<std::uint64_t, LocalFileProblem> {
        auto opened = open_local_regular_file(local_path);
        if (!opened) return base::Err{opened.error()};
        return opened->size;
    };
    // Opening a file can block, so it runs through run_blocking instead of on the coroutine's own
    // thread. The job holds its own copy of the path.
    auto checked = co_await run_blocking(files->services, std::move(check_job));
    // There are two layers of failure: the blocking job itself, and the problem found while
    // opening. A folder gets its own text, and everything else reads as an unreadable file.
    if (!checked || !*checked) {
        const bool folder = checked && checked->error() == LocalFileProblem::Folder;
        co_return base::Err{file_error_to_command_error(
            TransportError::io(folder ? "Klasör gönderilemez; dosyaları tek tek seçin." : "Dosya okunamadı."))};
    }
    // This size goes into the offer, and send_upload compares it with the file again when the
    // transfer starts.
    const std::uint64_t size = **checked;
    const std::string last = last_component(local_path);
    std::string name = last.empty() ? std::string("dosya") : sanitize_file_name(last);
    const std::uint32_t id = files->take_id();
    {
        std::lock_guard lock(files->mutex);
        // Counts only offers the host has not answered yet; an accepted offer leaves this map and
        // no longer uses up the limit.
        if (files->offers.size() >= kMaxPendingOffers) {
            co_return base::Err{file_error_to_command_error(TransportError::io(std::string(kTooManyQueued)))};
        }
        files->offers[id] = PendingOffer{local_path, name, size};
    }
    files->post(ProgressEvent{id, true, 0, size});
    wire::ViewerControl offer = wire::FilePutOffer{id, name, size};
    auto sent_op = send(std::move(offer));
    auto sent = co_await std::move(sent_op);
    // As with downloads, the failure is reported only if nobody else has taken the offer in the
    // meantime.
    if (!sent) {
        std::optional<PendingOffer> removed;
        {
            std::lock_guard lock(files->mutex);
            if (auto it = files->offers.find(id); it != files->offers.end()) {
                removed = std::move(it->second);
                files->offers.erase(it);
            }
        }
        if (removed) files->report_failed(id, true, std::move(removed->name), std::string(kConnectionLost));
        co_return base::Err{file_error_to_command_error(sent.error())};
    }
    co_return id;
}

// Id 0 cancels everything. Waiting entries are removed and reported here, while running ones are
// only signalled. The host is told even when nothing matched locally, and a failed send does not
// undo the local cancellation.
asio::awaitable<base::Status<CommandError>> ft_cancel(std::shared_ptr<ViewerFiles> files, ControlSender send, std::uint32_t id) {
    if (!files) co_return base::Err{no_session()};
    // Names are collected under the lock and reported after it is released, so report_failed does
    // not run with the mutex held.
    std::vector<std::pair<std::uint32_t, std::string>> offers;
    std::vector<std::pair<std::uint32_t, std::string>> downloads;
    {
        std::lock_guard lock(files->mutex);
        for (auto it = files->offers.begin(); it != files->offers.end();) {
            if (id == 0 || it->first == id) {
                offers.emplace_back(it->first, std::move(it->second.name));
                it = files->offers.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = files->downloads.begin(); it != files->downloads.end();) {
            if (id == 0 || it->first == id) {
                downloads.emplace_back(it->first, std::move(it->second.name));
                it = files->downloads.erase(it);
            } else {
                ++it;
            }
        }
        // A running entry stays in the map: its own task notices the signal, removes the entry and
        // posts the final event. Erasing or reporting it here as well would end the transfer
        // twice.
        for (auto& [key, t] : files->running)
            if ((id == 0 || key == id) && t.cancel.has_reader()) t.cancel.cancel();
    }
    for (auto& [key, name] : offers) files->report_failed(key, true, std::move(name), std::string(kCancelled));
    for (auto& [key, name] : downloads) files->report_failed(key, false, std::move(name), std::string(kCancelled));
    wire::ViewerControl request = wire::FileCancel{id};
    auto sent_op = send(std::move(request));
    auto sent = co_await std::move(sent_op);
    if (!sent) co_return base::Err{file_error_to_command_error(sent.error())};
    co_return base::ok;
}

// Handles both answers to an offer: a refusal ends it with a failure event, and an acceptance
// turns it into a running upload with a cancel signal and a slot for the host's verdict.
void on_put_accept(const std::shared_ptr<ViewerFiles>& files, const wire::FilePutAccept& accept) {
    std::optional<PendingOffer> offer;
    CancelReader cancel;
    OneShotReceiver<UploadOutcome> outcome;
    {
        std::lock_guard lock(files->mutex);
        auto it = files->offers.find(accept.id);
        // An answer for an unknown id is ignored, which covers a repeated answer and one that
        // crosses with a cancel.
        if (it == files->offers.end()) return;
        offer = std::move(it->second);
        files->offers.erase(it);
        if (accept.accepted) {
            auto [writer, reader] = make_cancel_signal();
            auto [tx, rx] = make_one_shot<UploadOutcome>(files->executor);
            // The offer leaves its map and the running entry appears under one lock, so ft_cancel
            // finds the id in one place or the other. The verdict slot is registered before the
            // task starts, so no verdict can come ahead of it.
            files->running[accept.id] = RunningTransfer{offer->name, std::move(writer), true};
            files->upload_results[accept.id] = std::move(tx);
            cancel = std::move(reader);
            outcome = std::move(rx);
        }
    }
    if (!accept.accepted) {
        files->report_failed(accept.id, true, std::move(offer->name), std::string(kNotAcceptedText));
        return;
    }
    auto task = run_upload_task(std::move(*offer), files, std::move(cancel), std::move(outcome), accept.id);
    files->spawn(std::move(task));
}

// The host's message is cleaned before it can reach the user, and a default text stands in when
// nothing is left of it. An id found in none of the three maps has no effect.
void on_file_error(const std::shared_ptr<ViewerFiles>& files, const wire::FileError& error) {
    std::string text = sanitize_peer_text(error.message);
    if (text.empty()) text = std::string(kNotAcceptedText);
    std::optional<PendingOffer> offer;
    std::optional<PendingDownload> download;
    std::optional<OneShotSender<UploadOutcome>> verdict;
    {
        std::lock_guard lock(files->mutex);
        if (auto it = files->offers.find(error.id); it != files->offers.end()) {
            offer = std::move(it->second);
            files->offers.erase(it);
        }
        if (auto it = files->downloads.find(error.id); it != files->downloads.end()) {
            download = std::move(it->second);
            files->downloads.erase(it);
        }
        if (auto it = files->upload_results.find(error.id); it != files->upload_results.end()) {
            verdict = std::move(it->second);
            files->upload_results.erase(it);
        }
    }
    if (offer) {
        files->report_failed(error.id, true, std::move(offer->name), std::move(text));
    } else if (download) {
        files->report_failed(error.id, false, std::move(download->name), std::move(text));
    } else if (verdict) {
        // For a running upload the text goes to its task through the verdict slot, and that task
        // posts the failure. Reporting it here too would give the user two endings.
        verdict->send(UploadOutcome{false, std::move(text)});
    }
}

}  // namespace ryn::files::viewer
