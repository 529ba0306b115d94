/*
 * Routes a session's refusals and bounds the streams they occupy. refuse_download spawns a task
 * that owns a permit until its stream is done, or, with no permit free, hands the message back for
 * the control stream; refuse_download_from_task builds on it and writes that message itself.
 */
#include "files/host/session_refusals.hpp"

#include <asio/co_spawn.hpp>

#include "base/task_fault.hpp"
#include "files/file_streams.hpp"

namespace ryn::files::host {

std::shared_ptr<void> SessionRefusals::try_permit() {
    auto running = running_;
    int current = running->load();
    do {
        // With three permits out the count goes from 3 to 4; at 4 the next caller gets null.
        if (current >= kRefusalPermits) return nullptr;
    } while (!running->compare_exchange_weak(current, current + 1));
    // The deleter lowers the count and shares ownership of the counter, so a permit may outlive
    // this object.
    return std::shared_ptr<void>(static_cast<void*>(running.get()), [running](void*) { running->fetch_sub(1); });
}

namespace {
// Everything is taken by value, because the task runs on after refuse_download has returned.
asio::awaitable<void> refusal_stream(net::quic::ConnectionPtr connection, StreamHeader header,
                                     std::shared_ptr<TaskClock> clock, std::shared_ptr<void> permit) {
    co_await send_header_only_stream(std::move(connection), std::move(header), std::move(clock));
    permit.reset();
}
}  // namespace

std::optional<wire::HostControl> SessionRefusals::refuse_download(std::uint32_t id, std::string cut_path,
                                                                  std::string_view text) {
    if (auto permit = try_permit()) {
        StreamHeader header = DownloadErrorHeader{id, std::move(cut_path), std::string(text)};
        asio::co_spawn(ex_, refusal_stream(connection_, std::move(header), clock_, std::move(permit)),
                       base::report_task_faults());
        return std::nullopt;
    }
    return wire::FileError{id, std::string(text)};
}

asio::awaitable<void> SessionRefusals::refuse_download_from_task(std::uint32_t id, std::string cut_path,
                                                                 std::string_view text) {
    auto answer = refuse_download(id, std::move(cut_path), text);
    if (answer && control_) (void)co_await control_(std::move(*answer));
}

}  // namespace ryn::files::host
