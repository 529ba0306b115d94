/*
 * Turns each file request of a session into an immediate answer, a spawned task or a change in the
 * shared registry. An upload takes two steps: the offer is recorded under the connection's key and
 * the request id, and later a stream taken by accept_upload_streams is matched to it by
 * receive_upload. The registry's tables are touched only under its mutex, and a null registry
 * stands for sharing being off.
 */
#include "files/host/session_requests.hpp"

#include <asio/co_spawn.hpp>

#include "files/host/download_sender.hpp"
#include "files/host/listing.hpp"
#include "files/host/upload_receiver.hpp"
#include "files/name_rules.hpp"
#include "base/task_fault.hpp"

namespace ryn::files::host {

SessionFileRequests::SessionFileRequests(std::shared_ptr<TransferRegistry> registry, net::quic::ConnectionPtr connection,
                                         std::shared_ptr<TaskClock> clock, asio::any_io_executor ex, ControlAnswer control)
    : registry_(std::move(registry)),
      connection_(std::move(connection)),
      clock_(std::move(clock)),
      ex_(std::move(ex)),
      refusals_(std::make_shared<SessionRefusals>(connection_, clock_, ex_, std::move(control))) {}

std::optional<wire::HostControl> SessionFileRequests::handle(const wire::FileListReq& request) {
    if (!registry_) {
        // One of the refusal permits, taken without waiting; none free: no answer at all.
        auto permit = refusals_->try_permit();
        if (!permit) return std::nullopt;
        asio::co_spawn(ex_, reply_listing_sharing_off(request.path, connection_, clock_, std::move(permit)), base::report_task_faults());
        return std::nullopt;
    }
    // Watching comes before any work is started, so the clean-up at close is already arranged;
    // repeated calls for the same connection do nothing.
    watch_connection(registry_, connection_, ex_);
    asio::co_spawn(ex_, serve_listing(request.path, registry_, connection_), base::report_task_faults());
    return std::nullopt;
}

std::optional<wire::HostControl> SessionFileRequests::handle(const wire::FileGet& request) {
    if (!registry_) return wire::FileError{request.id, std::string(kSharingOffText)};
    watch_connection(registry_, connection_, ex_);
    // Past the downloads in progress the request is refused here, without a task of its own.
    if (!take_counted_slot(registry_->downloads_running, kMaxDownloadsAdmitted)) {
        // The shortened path serves both the report to the application and the refusal header.
        std::string cut_path = truncate_remote_text(request.path);
        report_download_refused(*registry_, cut_path, connection_->remote_address());
        return refusals_->refuse_download(request.id, std::move(cut_path), kTooManyRequestsText);
    }
    // Nothing here lowers downloads_running again, so the slot is still held when the task starts.
    asio::co_spawn(ex_, serve_download(request.id, request.path, registry_, connection_, refusals_), base::report_task_faults());
    return std::nullopt;
}

std::optional<wire::HostControl> SessionFileRequests::handle(const wire::FilePutOffer& request) {
    if (!registry_) return wire::FileError{request.id, std::string(kSharingOffText)};
    watch_connection(registry_, connection_, ex_);
    const auto refuse = [&](std::string_view text) { return wire::FileError{request.id, std::string(text)}; };
    // The registry can exist without a resolved folder, and then there is nowhere to put an
    // upload.
    if (!registry_->share_root) return refuse(kNotAcceptedText);
    // Id 0 is refused because a cancel with id 0 means every transfer of the connection. A name of
    // 1024 bytes still passes, one of 1025 does not.
    if (request.id == 0 || request.name.empty() || request.name.size() > kMaxOfferNameBytes) return refuse(kNotAcceptedText);
    const ConnectionKey conn = connection_->key();
    const TransferKey key{conn, request.id};
    {
        // One holding of the lock covers the checks and the insertion, so no other offer can slip
        // in between and break the limit or reuse the id.
        std::lock_guard lock(registry_->mutex);
        if (registry_->pending_offers.count(key) || registry_->running_transfers.count(key)) return refuse(kNotAcceptedText);
        std::size_t pending = 0;
        // Keys sort by connection first and id second, so one connection's offers lie side by side
        // starting at id 0. With 255 pending the new one becomes the 256th; with 256 it is
        // refused.
        for (auto it = registry_->pending_offers.lower_bound({conn, 0});
             it != registry_->pending_offers.end() && it->first.first == conn; ++it)
            ++pending;
        if (pending >= kMaxPendingOffersPerConnection) return refuse(kTooManyRequestsText);
        registry_->pending_offers.emplace(key, PendingUpload{request.name, request.size, connection_});
    }
    // The offer is in the table before the acceptance is returned, so a stream opened in reply to
    // it finds its entry.
    return wire::FilePutAccept{request.id, true};
}

std::optional<wire::HostControl> SessionFileRequests::handle(const wire::FileCancel& request) {
    if (!registry_) return std::nullopt;
    watch_connection(registry_, connection_, ex_);
    const ConnectionKey conn = connection_->key();
    // Declared before the lock and so destroyed after it: the connection handles in the dropped
    // offers are released with the mutex free.
    std::vector<PendingUpload> dropped;
    std::lock_guard lock(registry_->mutex);
    for (auto it = registry_->pending_offers.lower_bound({conn, 0});
         it != registry_->pending_offers.end() && it->first.first == conn;) {
        if (request.id == 0 || it->first.second == request.id) {
            dropped.push_back(std::move(it->second));
            it = registry_->pending_offers.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = registry_->running_transfers.lower_bound({conn, 0});
         it != registry_->running_transfers.end() && it->first.first == conn; ++it) {
        // Running transfers are only signalled, not erased; receive_upload removes its own entry
        // once it has wound down.
        if ((request.id == 0 || it->first.second == request.id) && it->second.has_reader()) it->second.cancel();
    }
    return std::nullopt;
}

// The loop uses this object's members across waits, so the object must outlive it. The receivers
// get their own copies and do not depend on it.
asio::awaitable<void> SessionFileRequests::accept_upload_streams() {
    if (!registry_) co_return;
    for (;;) {
        auto stream = co_await connection_->accept_bi();
        if (!stream) co_return;
        (void)stream->send.finish();
        // The stream is not examined here; a slow first frame therefore delays only its own
        // receiver, not the next accept.
        asio::co_spawn(ex_, receive_upload(std::move(stream->recv), connection_, registry_), base::report_task_faults());
    }
}

}  // namespace ryn::files::host
