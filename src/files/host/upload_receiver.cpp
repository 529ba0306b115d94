/*
 * Receives one offered file from a viewer's stream, saves it in the incoming folder and tells both
 * the application and the viewer how it ended. receive_upload matches the stream to a pending
 * offer, enters the transfer in the running table so that cancels and the reaper can reach it, and
 * races receive_upload_data against the closing of the connection. Once an offer has matched, the
 * paths through the code meet again at the end, where the slot is returned, the event offered and
 * the result sent.
 */
#include "files/host/upload_receiver.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "files/file_body.hpp"
#include "files/host/download_sender.hpp"
#include "files/name_rules.hpp"
#include "files/save_failure_text.hpp"

namespace ryn::files::host {

namespace {

using namespace asio::experimental::awaitable_operators;

// The name is the one the file finally got on disk, which is what the application is told.
struct Saved {
    std::string sha256;
    std::string name;
};

// WriteFailed falls through to the general text; receive_upload_data handles it earlier, where the
// system error is still at hand.
std::string_view receive_failure_text(ReceiveFailure f) {
    switch (f) {
        case ReceiveFailure::Cancelled: return kCancelledText;
        case ReceiveFailure::Interrupted:
        case ReceiveFailure::SizeMismatch: return kInterruptedText;
        case ReceiveFailure::Corrupt: return kCorruptHostText;
        case ReceiveFailure::WriteFailed: break;
    }
    return kCannotSaveHostText;
}

// The viewer's user knows the incoming folder by its name inside the share, never by where the
// share lies on this computer.
std::string cannot_save_text(int error) {
    return save_failure_text(kCannotSaveHostText, error, kIncomingFolderName);
}

// Works in a fixed order: create the part file, fill it from the stream, sync it, then give it its
// final name. The error is text ready for the viewer.
asio::awaitable<base::Result<Saved, std::string>> receive_upload_data(const std::string& local_name, std::uint64_t size,
                                                                TransferRegistry& registry, net::quic::RecvStream& recv,
                                                                CancelReader& cancel) {
    // The incoming folder must still lie inside the shared folder: a link put in its place must
    // not carry an upload anywhere else.
    auto create_job = [&registry, local_name, size]() -> base::Result<PartFile, PartFileError> {
        if (!registry.share_root) return base::Err{PartFileError::failed()};
        return create_part_file(registry.incoming_dir, local_name, size, registry.services.free_space, *registry.share_root,
                                registry.services.disk);
    };
    auto created = co_await run_blocking(registry.services, std::move(create_job));
    // There are two layers of failure: the outer result is empty when the blocking job itself gave
    // nothing, the inner one when creating the file failed. Only the inner one carries a system
    // error, so the outer case passes 0.
    if (!created || !*created) {
        if (created && created->error().kind == PartFileError::Kind::NoSpace)
            co_return base::Err{no_space_text(kNoSpaceHostText, created->error())};
        co_return base::Err{cannot_save_text(created ? created->error().error : 0)};
    }
    // From here every way out deletes the part file, unless it got its final name.
    auto part = std::make_shared<PartFile>(std::move(**created));
    auto data = co_await receive_file_data(recv, *part, cancel, nullptr, size, *registry.services.clock, &registry.services);
    if (!data) {
        if (data.error() == ReceiveFailure::WriteFailed) co_return base::Err{cannot_save_text(part->last_failure())};
        co_return base::Err{std::string(receive_failure_text(data.error()))};
    }
    // Syncing before the rename keeps a file from appearing under its final name while its data is
    // still unwritten. The job holds its own share of the part file, so the file object lives as
    // long as the job does.
    auto sync_job = [part]() { return part->sync().has_value(); };
    auto synced = co_await run_blocking(registry.services, std::move(sync_job));
    if (!synced || !*synced) co_return base::Err{cannot_save_text(part->last_failure())};
    auto finish_job = [part, local_name]() { return part->finish(local_name); };
    auto finished = co_await run_blocking(registry.services, std::move(finish_job));
    if (!finished || !*finished) co_return base::Err{cannot_save_text(part->last_failure())};
    const std::string& final_path = **finished;
    // The last component is cut from the path that finish returned, so "/srv/share/Gelen
    // Dosyalar/a.txt" is reported as "a.txt".
    co_return Saved{std::move(*data), final_path.substr(final_path.rfind('/') + 1)};
}

}  // namespace

// A stream that never matches an offer ends without an event or a result; every matched one gets
// both.
asio::awaitable<void> receive_upload(net::quic::RecvStream recv, net::quic::ConnectionPtr connection,
                                     std::shared_ptr<TransferRegistry> registry) {
    auto first = co_await read_stream_frame(recv, *registry->services.clock);
    if (!first) co_return;
    const auto* header = std::get_if<StreamHeader>(&*first);
    const auto* upload = header ? std::get_if<UploadHeader>(header) : nullptr;
    if (!upload) {
        (void)recv.stop(1);
        co_return;
    }
    // Only an offer that this very connection made can match its stream.
    const TransferKey key{connection->key(), upload->id};
    std::optional<PendingUpload> offer;
    {
        std::lock_guard lock(registry->mutex);
        auto it = registry->pending_offers.find(key);
        // Name and size must equal the offer as well as the id. An offer of 100 bytes met by a
        // header saying 90 stays pending, and only the stream is stopped.
        if (it != registry->pending_offers.end() && it->second.size == upload->size && it->second.name == upload->name &&
            !it->second.connection->close_reason()) {
            offer = std::move(it->second);
            // Taking the offer out makes it good for one stream; a second one with the same id
            // finds nothing.
            registry->pending_offers.erase(it);
        }
    }
    if (!offer) {
        (void)recv.stop(1);
        co_return;
    }
    const auto peer = offer->connection->remote_address();
    // The raw name was needed for the match above; from here on only the cleaned one is used for
    // the disk.
    const std::string local_name = fit_local_name(sanitize_file_name(upload->name));
    auto [writer, reader] = make_cancel_signal();
    // Taken without waiting and judged further down. Whatever happens next, a slot that was
    // obtained must be given back below.
    const bool slot = take_counted_slot(registry->uploads_running, kMaxUploadsReceiving);
    bool duplicate = false;
    {
        std::lock_guard lock(registry->mutex);
        // The existing entry belongs to another transfer with this id, so it is neither replaced
        // here nor removed in the clean-up, which duplicates skip.
        if (registry->running_transfers.count(key)) {
            duplicate = true;
        } else {
            registry->running_transfers.emplace(key, writer);
        }
    }
    // This preset is the outcome a duplicate ends with.
    base::Result<Saved, std::string> outcome = base::Err{std::string(kNotAcceptedText)};
    if (!duplicate) {
        if (!slot) {
            outcome = base::Err{std::string(kTooManyRequestsText)};
        } else {
            auto closed = offer->connection->closed();
            auto data = receive_upload_data(local_name, upload->size, *registry, recv, reader);
            // Whichever finishes first decides, index 0 being the close. The operator cancels the
            // other side and waits for it to end, so recv and reader are no longer in use
            // afterwards.
            auto raced = co_await (std::move(closed) || std::move(data));
            if (raced.index() == 0) {
                outcome = base::Err{std::string(kInterruptedText)};
            } else {
                outcome = std::move(std::get<1>(raced));
            }
        }
        CancelWriter dropped;
        std::lock_guard lock(registry->mutex);
        // The entry may already be gone, because the reaper erases it when the connection closes.
        auto it = registry->running_transfers.find(key);
        if (it != registry->running_transfers.end()) {
            dropped = std::move(it->second);
            registry->running_transfers.erase(it);
        }
    }
    if (slot) registry->uploads_running.fetch_sub(1);
    // After a failure the viewer may still be sending, so it is told to stop; after a success the
    // whole file has been read.
    if (!outcome) (void)recv.stop(1);
    if (outcome) {
        registry->offer_event(FileActivity{FileActivityKind::Received, outcome->name, outcome->sha256, peer, upload->size, true});
    } else {
        // A failed upload is reported with the local name, no hash and 0 bytes, however much had
        // arrived.
        registry->offer_event(FileActivity{FileActivityKind::Received, local_name, std::nullopt, peer, 0, false});
    }
    StreamHeader answer = UploadResultHeader{upload->id, outcome.has_value(),
                                             outcome ? std::nullopt : std::optional<std::string>(outcome.error())};
    // The result needs a stream of its own, since accept_upload_streams already finished the
    // sending half of the upload's stream.
    auto send_answer = send_header_only_stream(connection, std::move(answer), registry->services.clock);
    co_await std::move(send_answer);
}

}  // namespace ryn::files::host
