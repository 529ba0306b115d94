/*
 * Carries one accepted upload from waiting for a free slot to the host's verdict. run_upload_task
 * owns the offer, the cancel reader and the verdict receiver, lends them to send_upload by
 * reference, then clears the shared maps and posts one final event. send_upload opens a stream,
 * writes the header, sends the file and succeeds only when the host confirms it. The verdict comes
 * through a one-shot slot filled by the stream handlers or by on_file_error.
 */
#include "files/viewer/upload_sender.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "files/fd.hpp"
#include "files/file_body.hpp"

namespace ryn::files::viewer {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kInterrupted = "Aktarım yarıda kesildi.";

// After a failed write: the host's own explanation when it comes within 3 s.
asio::awaitable<std::string> await_background_file_task(OneShotReceiver<UploadOutcome>& outcome, TaskClock& clock) {
    auto receive = outcome.receive();
    auto sleep = clock.sleep_until(clock.now() + kExplanationDeadline);
    auto r = co_await (std::move(receive) || std::move(sleep));
    if (r.index() == 0) {
        auto& got = std::get<0>(r);
        // Only a refusal with a message explains the failure; a closed slot, a positive verdict or
        // no message gives the general text.
        if (got && !got->ok && got->message) co_return *got->message;
    }
    co_return std::string(kInterrupted);
}

asio::awaitable<base::Result<base::Unit, std::string>> send_upload(const PendingOffer& offer, ViewerFiles& files, CancelReader& cancel,
                                                       OneShotReceiver<UploadOutcome>& outcome, std::uint32_t id,
                                                       const std::shared_ptr<ViewerFiles>& shared) {
    if (cancel.cancelled()) co_return base::Err{std::string("İptal edildi.")};
    auto cancel_wait = cancel.wait();
    // Uploads wait here for their turn, and the wait is raced against the cancel signal so that a
    // queued upload can be cancelled before it has a stream.
    auto slot_wait = files.upload_slots.lock();
    auto slot = co_await (std::move(cancel_wait) || std::move(slot_wait));
    // The signal is checked again because it may be set just as the slot is won.
    if (slot.index() == 0 || cancel.cancelled()) co_return base::Err{std::string("İptal edildi.")};
    // The permit lives until this coroutine returns, so the slot stays taken during the wait for
    // the verdict too.
    auto permit = std::move(std::get<1>(slot));

    std::optional<net::quic::BiStream> stream;
    if (files.connection) stream = co_await open_file_stream(*files.connection, *files.services.clock);
    if (!stream) co_return base::Err{std::string("Karşı bilgisayara ulaşılamadı.")};
    const Frame header = StreamHeader{UploadHeader{id, offer.name, offer.size}};
    // A verdict sent while data is still being written is not lost: the channel holds one value
    // until it is received.
    if (!co_await write_stream_frame(stream->send, header)) {
        (void)stream->send.reset(1);
        std::string explained = co_await await_background_file_task(outcome, *files.services.clock);
        co_return base::Err{std::move(explained)};
    }
    // The file is opened anew because time has passed since ft_upload looked at it, and it may
    // have been replaced, moved or resized.
    auto open_job = [path = offer.local_path]() { return open_local_regular_file(path); };
    auto opened = co_await run_blocking(files.services, std::move(open_job));
    if (!opened || (!*opened && opened->error() == LocalFileProblem::Unreadable)) {
        (void)stream->send.reset(1);
        co_return base::Err{std::string("Dosya okunamadı.")};
    }
    // The header has already announced the offered size, so a different one cannot be sent: a file
    // offered with 1000 bytes that now has 1200 resets the stream. A path that has become
    // something other than a readable file is also treated as changed.
    if (!*opened || (*opened)->size != offer.size) {
        (void)stream->send.reset(1);
        co_return base::Err{std::string("Dosya gönderilirken değişti. Yeniden deneyin.")};
    }
    LocalFile file = std::move(**opened);
    // The report callback refers to this object, so it has to outlive the whole send.
    TransferProgress progress{shared, 0, offer.size, id, true};
    const ProgressFn report = [&progress](std::uint64_t n) { progress.report(n); };
    auto body = co_await send_file_body(file.fd.get(), stream->send, cancel, report, offer.size, &files.services);
    if (!body) {
        (void)stream->send.reset(1);
        switch (body.error()) {
            case SendFailure::Cancelled: co_return base::Err{std::string("İptal edildi.")};
            case SendFailure::ReadFailed: co_return base::Err{std::string("Dosya gönderilirken değişti. Yeniden deneyin.")};
            // Only a failed write goes on to ask for the host's explanation; the other two causes
            // lie on this side and are already known.
            case SendFailure::WriteFailed: break;
        }
        std::string explained = co_await await_background_file_task(outcome, *files.services.clock);
        co_return base::Err{std::move(explained)};
    }
    (void)stream->send.finish();
    if (cancel.cancelled()) co_return base::Err{std::string("İptal edildi.")};
    auto verdict_cancel = cancel.wait();
    auto verdict_receive = outcome.receive();
    auto verdict_sleep = files.services.clock->sleep_until(files.services.clock->now() + kVerdictDeadline);
    // Index 0 is a cancel, 1 the verdict slot and 2 the deadline. Finishing the stream shows only
    // that the data was handed over, so success waits for the host's word.
    auto verdict = co_await (std::move(verdict_cancel) || std::move(verdict_receive) || std::move(verdict_sleep));
    if (verdict.index() == 0) co_return base::Err{std::string("İptal edildi.")};
    // An empty slot is treated like a timeout; it closes without a value when the session ends and
    // its senders are dropped.
    if (verdict.index() == 2 || !std::get<1>(verdict)) co_return base::Err{std::string("Karşı bilgisayar dosyayı aldığını bildirmedi.")};
    const UploadOutcome& got = *std::get<1>(verdict);
    if (got.ok) co_return base::ok;
    co_return base::Err{got.message ? *got.message : std::string(kNotAcceptedText)};
}

}  // namespace

asio::awaitable<void> run_upload_task(PendingOffer offer, std::shared_ptr<ViewerFiles> files, CancelReader cancel,
                                      OneShotReceiver<UploadOutcome> outcome, std::uint32_t id) {
    auto result = co_await send_upload(offer, *files, cancel, outcome, id, files);
    RunningTransfer ended;
    // The verdict sender is still registered if the upload ended before a verdict came. Removing
    // it makes a late verdict for this id find nothing.
    std::optional<OneShotSender<UploadOutcome>> slot;
    {
        std::lock_guard lock(files->mutex);
        if (auto it = files->running.find(id); it != files->running.end()) {
            ended = std::move(it->second);
            files->running.erase(it);
        }
        if (auto it = files->upload_results.find(id); it != files->upload_results.end()) {
            slot = std::move(it->second);
            files->upload_results.erase(it);
        }
    }
    // The event is posted after the entries are gone, so whoever reacts to it no longer finds the
    // transfer in the running map.
    if (result) {
        files->post(DoneEvent{id, true, true, offer.name, std::nullopt});
    } else {
        files->post(DoneEvent{id, true, false, offer.name, std::move(result).error()});
    }
}

}  // namespace ryn::files::viewer
