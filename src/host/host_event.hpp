#pragma once
// What the host engine reports to the application: refusals, consent requests and their
// outcomes, session start and end, served file operations. Events travel over one bounded channel that the application
// creates. An event that finds no room is counted, and the count travels with the next event
// that gets through, so security events never vanish unseen.

#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/async_tools.hpp"
#include "files/host/transfer_registry.hpp"
#include "host/admission/net_address.hpp"
#include "host/admission/refusal.hpp"
#include "identity/fingerprint.hpp"

namespace ryn::host {

using identity::PeerIdentity;

enum class ConsentOutcome : std::uint8_t { approved = 0, denied = 1, timeout = 2, viewer_left = 3, host_stopped = 4 };

// Why a session ended (one byte).
enum class SessionEndReason : std::uint8_t {
    viewer = 0,       // the viewer ended it (Bye, or nothing else applies)
    host_user = 1,    // the host user disconnected it
    stopped = 2,      // sharing stopped, or the connection was closed here
    blocked = 3,      // the viewer's device was blocked
    lost = 4,         // the connection was lost
    bad_data = 5,     // the viewer broke the framing rules
    restarted = 6,    // sharing stopped to start again with new settings
};

namespace event {
struct Refused {
    std::optional<PeerIdentity> peer;
    admission::SocketAddress remote;
    std::optional<std::string> viewer_name;
    admission::RefusalReason reason;
    bool relayed = false;
    // Attempts this report stands for: refusals of one source for one reason are summed over
    // 10 s (the first is reported at once, the others with the next report).
    std::uint64_t count = 1;
};
struct ConsentRequested {
    PeerIdentity peer;
    admission::SocketAddress remote;
    std::optional<std::string> viewer_name;
    std::uint64_t request_id = 0;
    bool relayed = false;
};
struct ConsentClosed {
    std::uint64_t request_id = 0;
    ConsentOutcome outcome = ConsentOutcome::denied;
};
struct SessionStarted {
    PeerIdentity peer;
    admission::SocketAddress remote;
    std::optional<std::string> viewer_name;
    std::uint64_t session_id = 0;
    bool relayed = false;
};
struct SessionEnded {
    PeerIdentity peer;
    admission::SocketAddress remote;
    base::Duration duration{};
    std::uint64_t session_id = 0;
    SessionEndReason reason = SessionEndReason::viewer;
};
// One served file operation (a listing, a download, an upload), offered without waiting.
struct FileActivity {
    files::host::FileActivity activity;
    // The operations of its peer, kind and outcome it stands for (itself the last of them): more
    // than one when the others found no room on their way; the bytes are then theirs together.
    std::uint64_t count = 1;
};
}  // namespace event

struct HostEvent {
    std::variant<event::Refused, event::ConsentRequested, event::ConsentClosed, event::SessionStarted,
                 event::SessionEnded, event::FileActivity>
        what;
    // Events lost for lack of room since the last event that got through.
    std::uint64_t dropped_before = 0;
};

// The bounded event channel (the application takes events with receive()/try_receive()).
class HostEventChannel {
public:
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, HostEvent)>;

    static std::shared_ptr<HostEventChannel> create(const asio::any_io_executor& ex, std::size_t capacity = 256) {
        return std::shared_ptr<HostEventChannel>(new HostEventChannel(ex, capacity));
    }

    // Offers the event without waiting; false when it was dropped.
    bool try_send(HostEvent e);
    // Waits at most 2 s for room; false when the event was dropped.
    asio::awaitable<bool> send(HostEvent e, base::TaskClock& clock);

    Channel& channel() { return channel_; }
    std::uint64_t dropped_pending() const { return dropped_.load(); }
    void close() { channel_.close(); }

private:
    HostEventChannel(const asio::any_io_executor& ex, std::size_t capacity) : channel_(ex, capacity) {}
    Channel channel_;
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace ryn::host
