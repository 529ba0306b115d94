#pragma once
// What a host session does with the viewer's file requests on the control stream: with file
// sharing off, a listing gets a refusal stream (at most four at a time per session) and a
// download or an upload offer a FileError; past the 64 downloads in progress a download is
// refused at once, on a refusal stream while the session has one free, else on the control stream; with it on, listings and downloads start their tasks,
// offers are checked and recorded, cancels set the transfers' flags, and the connection is
// watched so that its offers and transfers are cleared when it closes. Also the session task
// that takes the viewer's upload streams.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>

#include "files/host/session_refusals.hpp"
#include "files/host/transfer_registry.hpp"
#include "wire/host_control.hpp"
#include "wire/viewer_control.hpp"

namespace ryn::files::host {

inline constexpr std::size_t kMaxOfferNameBytes = 1024;

class SessionFileRequests {
public:
    // `registry` is absent while file sharing is off; `clock` times the refusal streams.
    // `control` writes on the session's control stream: a refusal that finds no free refusal
    // stream goes there (without it, such a refusal is dropped).
    SessionFileRequests(std::shared_ptr<TransferRegistry> registry, net::quic::ConnectionPtr connection,
                        std::shared_ptr<TaskClock> clock, asio::any_io_executor ex, ControlAnswer control = {});

    bool sharing_on() const { return registry_ != nullptr; }

    // Handles one request and gives the control-stream answer, if any. Tasks it starts run on
    // their own; none of them is waited for.
    std::optional<wire::HostControl> handle(const wire::FileListReq& request);
    std::optional<wire::HostControl> handle(const wire::FileGet& request);
    std::optional<wire::HostControl> handle(const wire::FilePutOffer& request);
    std::optional<wire::HostControl> handle(const wire::FileCancel& request);

    // Runs for the whole session while sharing is on: takes each stream the viewer opens,
    // finishes its sending half and starts a receiver for it. Ends when the connection fails.
    asio::awaitable<void> accept_upload_streams();

private:
    std::shared_ptr<TransferRegistry> registry_;
    net::quic::ConnectionPtr connection_;
    std::shared_ptr<TaskClock> clock_;
    asio::any_io_executor ex_;
    std::shared_ptr<SessionRefusals> refusals_;
};

}  // namespace ryn::files::host
