#pragma once
// The refusals of one session's file requests. A refusal on a stream of its own may wait up to
// 10 s for the viewer's stream credit, so a session has only a few of them open at a time (the
// permits); a download refused without a permit is told on the control stream instead, which the
// session writes in order (a viewer that stops reading it stops its own requests), so a flood of
// requests holds no more than a few refusals however fast it comes.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "files/stream_io.hpp"
#include "files/stream_records.hpp"
#include "net/quic/connection.hpp"
#include "wire/host_control.hpp"

namespace ryn::files::host {

inline constexpr int kRefusalPermits = 4;

// Writes one message on the session's control stream; false when it could not be written.
using ControlAnswer = std::function<asio::awaitable<bool>(wire::HostControl)>;

class SessionRefusals : public std::enable_shared_from_this<SessionRefusals> {
public:
    SessionRefusals(net::quic::ConnectionPtr connection, std::shared_ptr<TaskClock> clock, asio::any_io_executor ex,
                    ControlAnswer control)
        : connection_(std::move(connection)), clock_(std::move(clock)), ex_(std::move(ex)), control_(std::move(control)) {}

    // One of the permits, taken without waiting; null when all are out. Given back when the
    // returned handle goes.
    std::shared_ptr<void> try_permit();

    // A download's refusal, where the session loop can write the answer itself: with a permit
    // the DownloadError stream starts here and nothing is returned; without one the FileError to
    // write on the control stream is returned.
    std::optional<wire::HostControl> refuse_download(std::uint32_t id, std::string cut_path, std::string_view text);
    // The same from a download task: without a permit it writes the FileError itself (dropped when
    // the session gave no control stream).
    asio::awaitable<void> refuse_download_from_task(std::uint32_t id, std::string cut_path, std::string_view text);

    int in_flight() const { return running_->load(); }

private:
    net::quic::ConnectionPtr connection_;
    std::shared_ptr<TaskClock> clock_;
    asio::any_io_executor ex_;
    ControlAnswer control_;
    std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace ryn::files::host
