#pragma once
// The host's one place for a viewer: idle, held by one consent request, or held by one admitted
// session. While it is taken, every other viewer is refused as busy.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "host/host_event.hpp"
#include "host/session/session_io.hpp"
#include "net/quic/connection.hpp"

namespace ryn::host {

struct ActiveSession {
    PeerIdentity peer;
    admission::SocketAddress remote;
    std::optional<std::string> viewer_name;
    std::chrono::system_clock::time_point started_at;
    bool relayed = false;
    net::quic::ConnectionPtr connection;
    std::uint64_t session_id = 0;
    // The video stream's counters once the session sends video (set on the host's runtime).
    std::shared_ptr<session::VideoSendCounters> video_counters;

    // Filled once by whoever ends the session; the first writer wins.
    bool set_end_reason_if_unset(SessionEndReason r);
    std::optional<SessionEndReason> take_end_reason();

private:
    std::mutex mu_;
    std::optional<SessionEndReason> end_reason_;
};

// Ends the session as blocked: end reason `blocked`, close code 13 "cihaz engellendi".
void close_blocked_connection(ActiveSession& session);

class SessionRegistry {
public:
    enum class Claim { taken, busy_with_request, busy_with_session };

    // Takes the idle place for a consent request.
    Claim claim_for_request(std::uint64_t request_id);
    // Frees the place when this request still holds it; an older request leaves a newer one alone.
    void release_request(std::uint64_t request_id);
    // The request's place goes to its admitted session.
    void start_session(std::shared_ptr<ActiveSession> session);
    // Frees the place when this session still holds it.
    void end_session(const std::shared_ptr<ActiveSession>& session);

    // The admitted session, if any.
    std::shared_ptr<ActiveSession> active() const;
    // The consent request holding the place, if any.
    std::optional<std::uint64_t> pending_request() const;
    bool idle() const;

private:
    struct Idle {};
    struct Pending {
        std::uint64_t request_id = 0;
    };
    struct Active {
        std::shared_ptr<ActiveSession> session;
    };
    mutable std::mutex mu_;
    std::variant<Idle, Pending, Active> state_;
};

}  // namespace ryn::host
