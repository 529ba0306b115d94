#include "files/host/download_sender.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <array>
#include <atomic>

#include "files/file_body.hpp"
#include "files/host/share_access.hpp"
#include "files/name_rules.hpp"

namespace ryn::files::host {

namespace {

using namespace asio::experimental::awaitable_operators;

struct Outcome {
    bool ok = false;
    std::optional<std::string> message;  // a refusal answered with DownloadError
    std::uint64_t size = 0;              // bytes of the file handed to the connection
    std::string sha256;
    bool viewer_refused = false;
};

Outcome refused(std::string_view text) { return Outcome{false, std::string(text), 0, {}, false}; }

// The viewer's word on a download once the host has sent what it could: the viewer finishes its
// half of the stream when the file is saved and resets it when it is not (a save that failed, its
// user's cancel). True for the reset; a connection gone before the word leaves it unknown (false):
// the host then knows only what it sent.
asio::awaitable<bool> viewer_refused(net::quic::RecvStream& recv) {
    std::array<std::uint8_t, 64> scrap{};
    for (;;) {
        auto got = co_await recv.read_some(scrap);
        if (!got) co_return got.error().kind == net::stream::StreamFailure::reset_by_peer;
        if (*got == 0) co_return false;
    }
}

// Steps 3 to 11: everything between admission by count and the report.
asio::awaitable<Outcome> admitted_download(std::uint32_t id, const std::string& path, const std::string& cut_path,
                                           TransferRegistry& registry, const net::quic::ConnectionPtr& connection) {
    auto [writer, reader] = make_cancel_signal();
    const TransferKey key{connection->key(), id};
    bool registered = false;
    if (id != 0) {
        bool in_use = false;
        {
            std::lock_guard lock(registry.mutex);
            in_use = registry.running_transfers.count(key) || registry.pending_offers.count(key);
            if (!in_use) registry.running_transfers.emplace(key, writer);
        }
        if (in_use) co_return refused(kCannotDownloadText);
        registered = true;
    }
    struct Unregister {
        TransferRegistry& registry;
        TransferKey key;
        bool active;
        ~Unregister() {
            if (!active) return;
            CancelWriter dropped;
            std::lock_guard lock(registry.mutex);
            auto it = registry.running_transfers.find(key);
            if (it != registry.running_transfers.end()) {
                dropped = std::move(it->second);
                registry.running_transfers.erase(it);
            }
        }
    } unregister{registry, key, registered};

    // A slot, unless cancelled or the connection closes first; the cancel is looked at first.
    if (reader.cancelled()) co_return refused(kCancelledText);
    auto cancel_wait = reader.wait();
    auto closed_wait = connection->closed();
    auto slot_wait = registry.download_slots.lock();
    auto waited = co_await (std::move(cancel_wait) || std::move(closed_wait) || std::move(slot_wait));
    if (waited.index() == 0 || (waited.index() == 2 && reader.cancelled())) co_return refused(kCancelledText);
    if (waited.index() == 1) co_return Outcome{};
    auto permit = std::move(std::get<2>(waited));

    if (!registry.share_root) co_return refused(kCannotDownloadText);
    auto open_job = [root = *registry.share_root, path]() { return open_shared_file(root, path); };
    auto opened = co_await run_blocking(registry.services, std::move(open_job));
    if (!opened || !*opened) co_return refused(kCannotDownloadText);
    SharedFile file = std::move(**opened);

    auto stream = co_await open_file_stream(*connection, *registry.services.clock);
    if (!stream) co_return Outcome{};
    const Frame header = StreamHeader{DownloadHeader{id, cut_path, file.size}};
    if (!co_await write_stream_frame(stream->send, header)) {
        (void)stream->send.reset(1);
        co_return Outcome{};
    }
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    const ProgressFn count_sent = [sent](std::uint64_t n) { sent->store(n); };
    auto body = co_await send_file_body(file.fd.get(), stream->send, reader, count_sent, file.size, &registry.services);
    // What follows waits on the viewer alone: another download may have the slot meanwhile.
    permit.release();
    if (!body) {
        // A write refused mid-way: the viewer stopped the stream (its disk filled, its user
        // cancelled), or the connection went; its reset tells the first apart.
        bool refused_here = false;
        if (body.error() == SendFailure::WriteFailed) refused_here = co_await viewer_refused(stream->recv);
        (void)stream->send.reset(1);
        (void)stream->recv.stop(1);
        co_return Outcome{false, std::nullopt, sent->load(), {}, refused_here};
    }
    (void)stream->send.finish();
    const bool refused_there = co_await viewer_refused(stream->recv);
    if (refused_there) co_return Outcome{false, std::nullopt, file.size, {}, true};
    co_return Outcome{true, std::nullopt, file.size, std::move(*body), false};
}

}  // namespace

asio::awaitable<void> serve_download(std::uint32_t id, std::string path, std::shared_ptr<TransferRegistry> registry,
                                     net::quic::ConnectionPtr connection, std::shared_ptr<SessionRefusals> refusals) {
    const std::string cut_path = truncate_remote_text(path);
    const auto peer = connection->remote_address();
    Outcome outcome = co_await admitted_download(id, path, cut_path, *registry, connection);
    registry->offer_event(FileActivity{FileActivityKind::Sent, sanitize_peer_text(cut_path),
                                       outcome.ok ? std::optional<std::string>(outcome.sha256) : std::nullopt, peer,
                                       outcome.size, outcome.ok, outcome.viewer_refused});
    if (outcome.message) co_await refusals->refuse_download_from_task(id, cut_path, *outcome.message);
    registry->downloads_running.fetch_sub(1);
}

void report_download_refused(const TransferRegistry& registry, const std::string& cut_path,
                             const asio::ip::udp::endpoint& peer) {
    registry.offer_event(FileActivity{FileActivityKind::Sent, sanitize_peer_text(cut_path), std::nullopt, peer, 0, false});
}

}  // namespace ryn::files::host
