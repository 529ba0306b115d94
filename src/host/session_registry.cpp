/*
 * Holds the host's single viewer place as one variant under a mutex, moving from idle to a request
 * id to a shared session and back. The methods that free the place compare the holder first, so a
 * late caller changes nothing. Each session guards its own end reason with a separate mutex.
 */
#include "host/session_registry.hpp"

#include "wire/close_codes.hpp"

namespace ryn::host {

bool ActiveSession::set_end_reason_if_unset(SessionEndReason r) {
    std::lock_guard lock(mu_);
    if (end_reason_) return false;
    end_reason_ = r;
    return true;
}

// Taking also clears the reason: a second call returns nothing, and a later set succeeds again.
std::optional<SessionEndReason> ActiveSession::take_end_reason() {
    std::lock_guard lock(mu_);
    auto r = end_reason_;
    end_reason_.reset();
    return r;
}

void close_blocked_connection(ActiveSession& session) {
    // An earlier reason stays in place, but the connection is closed either way.
    session.set_end_reason_if_unset(SessionEndReason::blocked);
    if (session.connection)
        session.connection->close(wire::close_code::kDeviceBlocked, wire::close_reason::kDeviceBlocked);
}

SessionRegistry::Claim SessionRegistry::claim_for_request(std::uint64_t request_id) {
    std::lock_guard lock(mu_);
    if (std::holds_alternative<Pending>(state_)) return Claim::busy_with_request;
    if (std::holds_alternative<Active>(state_)) return Claim::busy_with_session;
    state_ = Pending{request_id};
    return Claim::taken;
}

void SessionRegistry::release_request(std::uint64_t request_id) {
    std::lock_guard lock(mu_);
    if (auto* p = std::get_if<Pending>(&state_); p && p->request_id == request_id) state_ = Idle{};
}

void SessionRegistry::start_session(std::shared_ptr<ActiveSession> session) {
    std::lock_guard lock(mu_);
    // Replaces whatever state is there, so the caller's claim must have succeeded beforehand.
    state_ = Active{std::move(session)};
}

void SessionRegistry::end_session(const std::shared_ptr<ActiveSession>& session) {
    std::shared_ptr<ActiveSession> released;  // let go of outside the lock
    // Locals are destroyed in reverse order, so the mutex is unlocked before `released` drops its
    // reference.
    std::lock_guard lock(mu_);
    if (auto* a = std::get_if<Active>(&state_); a && a->session == session) {
        released = std::move(a->session);
        state_ = Idle{};
    }
}

std::shared_ptr<ActiveSession> SessionRegistry::active() const {
    std::lock_guard lock(mu_);
    if (const auto* a = std::get_if<Active>(&state_)) return a->session;
    return nullptr;
}

std::optional<std::uint64_t> SessionRegistry::pending_request() const {
    std::lock_guard lock(mu_);
    if (const auto* p = std::get_if<Pending>(&state_)) return p->request_id;
    return std::nullopt;
}

bool SessionRegistry::idle() const {
    std::lock_guard lock(mu_);
    return std::holds_alternative<Idle>(state_);
}

}  // namespace ryn::host
