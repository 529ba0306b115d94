/*
 * Takes the streams the host opens and routes each by its first frame to the handler for a
 * listing, a download, a download refusal or an upload verdict. Each accepted stream runs in its
 * own task, so a long download does not hold up the others. The handlers match the header to an
 * entry in ViewerFiles under the mutex, do their reading and reporting without it, and leave
 * unmatched entries alone. When accepting fails, the work still pending is taken out and ended.
 */
#include "files/viewer/host_streams.hpp"

#include <atomic>

#include "files/name_rules.hpp"
#include "files/viewer/download_receiver.hpp"

namespace ryn::files::viewer {

namespace {

constexpr std::string_view kFolderUnreadable = "Bu klasör açılamıyor.";

// Ends both directions with code 1, which tells the host the stream was not taken, whereas finish
// closes the sending side normally.
void refuse(net::quic::BiStream& s) {
    (void)s.recv.stop(1);
    (void)s.send.reset(1);
}

void finish(net::quic::BiStream& s) { (void)s.send.finish(); }

// The pending entry stays in place while the chunks are read, so ft_list can still time out or be
// replaced meanwhile. That is why the entry is looked up again before the reply is given.
asio::awaitable<void> handle_listing(net::quic::BiStream& stream, ViewerFiles& files, const ListHeader& header) {
    {
        std::lock_guard lock(files.mutex);
        // A listing nobody waits for is turned away before any of its chunks are read.
        if (!files.pending_list || files.pending_list->request != header.request) {
            refuse(stream);
            co_return;
        }
    }
    // This text stands as the result when the header's path does not parse, since neither branch
    // below then runs.
    ListReply result = std::string(kFolderUnreadable);
    bool stopped_early = false;
    if (header.error) {
        std::string text = sanitize_peer_text(*header.error);
        result = text.empty() ? std::string(kFolderUnreadable) : std::move(text);
    } else if (auto names = parse_share_path(header.path); names) {
        ViewerListing listing;
        // The path is rebuilt from its parsed components, so "a" and "b" give "a\b" with no
        // leading separator.
        for (const auto& n : *names) listing.path += (listing.path.empty() ? "" : "\\") + n;
        std::uint64_t received = 0;
        bool complete = false;
        std::optional<std::string> failure;
        // The bound on reads also stops a host that sends many tiny or empty chunks. Leaving the
        // loop this way keeps complete false, so the listing counts as cut short.
        for (std::size_t reads = 0; reads < kMaxListingChunkReads; ++reads) {
            auto chunk = co_await read_data_chunk(stream.recv, *files.services.clock);
            if (!chunk) {
                failure = "Klasör listesi gelmedi.";
                break;
            }
            // A successful read without a chunk marks the regular end of the data, the only way a
            // listing becomes complete.
            if (!*chunk) {
                complete = true;
                break;
            }
            auto entries = decode_listing_chunk(**chunk);
            if (!entries) {
                failure = std::string(kFolderUnreadable);
                break;
            }
            for (auto& e : *entries) {
                ++received;
                // A name that breaks the file name rules is not shown but counted as hidden, so
                // the user can learn that something was left out.
                if (!check_file_name(e.name))
                    listing.entries.push_back(std::move(e));
                else
                    ++listing.hidden;
            }
            // The received count includes hidden names, so a flood of bad names ends the loop too.
            // Exactly 5000 entries pass, and the 5001st stops the reading.
            if (received > 5000 || listing.entries.size() > 5000) break;
        }
        if (failure) {
            result = std::move(*failure);
        } else {
            listing.truncated = header.truncated;
            // The addition saturates: the host's count could be near the 64-bit maximum, and
            // adding the local count would otherwise wrap round to a small number.
            listing.hidden = header.hidden > UINT64_MAX - listing.hidden ? UINT64_MAX : listing.hidden + header.hidden;
            if (!complete) {
                stopped_early = true;
                listing.truncated = true;
                // The limit is tested after a whole chunk has been added, so there may be a
                // surplus: 4990 entries plus a chunk of 100 make 5090, cut back to 5000.
                if (listing.entries.size() > 5000) listing.entries.resize(5000);
            }
            result = std::move(listing);
        }
    }
    const bool is_listing = std::holds_alternative<ViewerListing>(result);
    // A listing cut short is still a success for the viewer, so the host is asked to stop sending
    // with code 0 and the stream is finished instead of refused.
    if (stopped_early) {
        (void)stream.recv.stop(0);
        finish(stream);
    } else if (is_listing) {
        finish(stream);
    } else {
        refuse(stream);
    }
    std::optional<PendingListing> taken;
    {
        std::lock_guard lock(files.mutex);
        // If the waiting call has gone or now wants another folder, the result is dropped without
        // an event.
        if (files.pending_list && files.pending_list->request == header.request) {
            taken = std::move(files.pending_list);
            files.pending_list.reset();
        }
    }
    if (!taken) co_return;
    // The event copies the listing and must come before the reply, which moves the result away.
    if (const auto* listing = std::get_if<ViewerListing>(&result)) files.post(ListEvent{listing->path, listing->entries});
    taken->reply.send(std::move(result));
}

asio::awaitable<void> handle_download(net::quic::BiStream& stream, std::shared_ptr<ViewerFiles> files, const DownloadHeader& header) {
    std::optional<std::uint32_t> matched;
    std::string name;
    std::string asked;
    CancelReader cancel;
    {
        std::lock_guard lock(files->mutex);
        // Id and path from the header are both used for the match, and the id found here, not the
        // header's, is used from then on.
        matched = find_pending_download(files->downloads, header.id, header.path);
        if (matched) {
            name = files->downloads[*matched].name;
            asked = files->downloads[*matched].asked;
            // Moving the entry from downloads to running under one lock keeps it visible to
            // ft_cancel and to the queue limit in ft_download at every moment.
            files->downloads.erase(*matched);
            auto [writer, reader] = make_cancel_signal();
            cancel = std::move(reader);
            files->running[*matched] = RunningTransfer{name, std::move(writer), false};
        }
    }
    if (!matched) {
        refuse(stream);
        co_return;
    }
    const std::uint32_t id = *matched;
    files->post(ProgressEvent{id, false, 0, header.size});
    auto received = co_await receive_download(stream.recv, files, id, name, header.size, cancel);
    // The entry is moved out so that its cancel writer is destroyed after the lock is released.
    RunningTransfer ended;
    {
        std::lock_guard lock(files->mutex);
        auto it = files->running.find(id);
        if (it != files->running.end()) {
            ended = std::move(it->second);
            files->running.erase(it);
        }
    }
    if (received) {
        finish(stream);
        DoneEvent done{id, false, true, name, std::nullopt};
        // saved_as is filled only when the final name differs from the one asked for, because of
        // sanitizing or because the name was already taken.
        if (*received != asked) done.saved_as = std::move(*received);
        files->post(std::move(done));
    } else {
        refuse(stream);
        files->post(DoneEvent{id, false, false, std::move(name), std::move(received).error()});
    }
}

// The header carries the whole message, so the stream is finished at once, whether or not a
// download still waits for it.
void handle_download_error(net::quic::BiStream& stream, ViewerFiles& files, const DownloadErrorHeader& header) {
    finish(stream);
    std::optional<PendingDownload> taken;
    std::uint32_t id = 0;
    {
        std::lock_guard lock(files.mutex);
        if (auto m = find_pending_download(files.downloads, header.id, header.path)) {
            id = *m;
            taken = std::move(files.downloads[id]);
            files.downloads.erase(id);
        }
    }
    if (!taken) return;
    std::string text = sanitize_peer_text(header.message);
    files.report_failed(id, false, std::move(taken->name), text.empty() ? std::string("Dosya indirilemedi.") : std::move(text));
}

// Passes the verdict to the upload task, which posts the final event. Taking the sender out of the
// map means that only the first verdict for an id counts.
void handle_upload_result(net::quic::BiStream& stream, ViewerFiles& files, const UploadResultHeader& header) {
    finish(stream);
    std::optional<OneShotSender<UploadOutcome>> slot;
    {
        std::lock_guard lock(files.mutex);
        auto it = files.upload_results.find(header.id);
        if (it != files.upload_results.end()) {
            slot = std::move(it->second);
            files.upload_results.erase(it);
        }
    }
    if (!slot) return;
    auto message = sanitize_peer_message(header.message);
    // An empty message is turned into none, so that send_upload falls back to its default text
    // instead of showing a blank one.
    if (message && message->empty()) message.reset();
    slot->send(UploadOutcome{header.ok, std::move(message)});
}

}  // namespace

asio::awaitable<void> handle_host_stream(net::quic::BiStream stream, std::shared_ptr<ViewerFiles> files) {
    auto first = co_await read_stream_frame(stream.recv, *files->services.clock);
    if (!first || !std::holds_alternative<StreamHeader>(*first)) {
        refuse(stream);
        co_return;
    }
    // The header and the pointers taken from it refer into first, which lives in this coroutine's
    // frame until the handler returns.
    const auto& header = std::get<StreamHeader>(*first);
    if (const auto* list = std::get_if<ListHeader>(&header)) {
        co_await handle_listing(stream, *files, *list);
    } else if (const auto* download = std::get_if<DownloadHeader>(&header)) {
        co_await handle_download(stream, files, *download);
    } else if (const auto* refusal = std::get_if<DownloadErrorHeader>(&header)) {
        handle_download_error(stream, *files, *refusal);
    } else if (const auto* verdict = std::get_if<UploadResultHeader>(&header)) {
        handle_upload_result(stream, *files, *verdict);
    } else {
        refuse(stream);  // only the host receives uploads
    }
}

// Runs for the whole session. The handler count is shared with the tasks because they may outlive
// this loop.
asio::awaitable<void> accept_host_streams(std::shared_ptr<ViewerFiles> files) {
    auto handlers = std::make_shared<std::atomic<int>>(0);
    for (;;) {
        auto stream = co_await files->connection->accept_bi();
        if (!stream) break;
        // A bounded number of handlers: a host that opens streams without end cannot make the
        // viewer run tasks without end.
        if (handlers->fetch_add(1) >= kMaxHostStreamHandlers) {
            // The check has already added one, so a refused stream must give it back. With 64
            // handlers running, fetch_add returns 64 and the new stream is refused.
            handlers->fetch_sub(1);
            refuse(*stream);
            continue;
        }
        // Everything is passed as a parameter, not captured: the lambda object dies at the end of
        // this iteration, while the coroutine goes on and would read dead captures.
        auto task = [](net::quic::BiStream s, std::shared_ptr<ViewerFiles> f, std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<void> {
            co_await handle_host_stream(std::move(s), std::move(f));
            count->fetch_sub(1);
        };
        auto run = task(std::move(*stream), files, handlers);
        files->spawn(std::move(run));
    }
    // The maps are emptied under the lock and handled after it. Offers and downloads are reported
    // below; the listing and the verdict senders are simply destroyed on return, which closes
    // their slots and wakes the tasks waiting on them. Running transfers are left to their own
    // tasks.
    std::map<std::uint32_t, PendingOffer> offers;
    std::map<std::uint32_t, PendingDownload> downloads;
    std::optional<PendingListing> listing;
    std::map<std::uint32_t, OneShotSender<UploadOutcome>> verdicts;
    {
        std::lock_guard lock(files->mutex);
        offers = std::move(files->offers);
        files->offers.clear();
        downloads = std::move(files->downloads);
        files->downloads.clear();
        listing = std::move(files->pending_list);
        files->pending_list.reset();
        verdicts = std::move(files->upload_results);
        files->upload_results.clear();
    }
    for (auto& [id, offer] : offers) files->report_failed(id, true, std::move(offer.name), std::string(kConnectionLostText));
    for (auto& [id, download] : downloads) files->report_failed(id, false, std::move(download.name), std::string(kConnectionLostText));
}

}  // namespace ryn::files::viewer
