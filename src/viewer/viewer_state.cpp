#include "viewer/viewer_state.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <cassert>

#include "wire/close_codes.hpp"
#include "wire/text_clean.hpp"
#include "wire/transport_error.hpp"

namespace ryn::viewer {

ViewerState::ViewerState(ViewerHost& host, ViewerOptions options) : host_(host), options_(std::move(options)) {}

ViewerState::~ViewerState() {
    // A task still running here would go on using this state, its host services and its runtime.
    assert(tasks_->running() == 0 && "ViewerState destroyed before shutdown() joined its tasks");
}

void ViewerState::publish(ViewerConnection connection) {
    std::optional<ViewerConnection> replaced;
    {
        std::lock_guard lock(slot_mutex_);
        replaced = std::move(slot_);
        slot_ = std::move(connection);
    }
}

std::optional<ViewerConnection> ViewerState::take_connection() {
    std::lock_guard lock(slot_mutex_);
    auto taken = std::move(slot_);
    slot_.reset();
    return taken;
}

std::optional<ViewerConnection> ViewerState::take_connection_of(std::uint64_t session_id) {
    std::lock_guard lock(slot_mutex_);
    if (!slot_ || slot_->session_id != session_id) return std::nullopt;
    auto taken = std::move(slot_);
    slot_.reset();
    return taken;
}

std::shared_ptr<session::ViewerSession> ViewerState::current_session() const {
    std::lock_guard lock(slot_mutex_);
    return slot_ ? slot_->session : nullptr;
}

std::optional<std::uint64_t> ViewerState::current_session_id() const {
    std::lock_guard lock(slot_mutex_);
    if (!slot_) return std::nullopt;
    return slot_->session_id;
}

std::optional<ViewerSessionInfo> ViewerState::current_session_info() const {
    std::lock_guard lock(slot_mutex_);
    if (!slot_) return std::nullopt;
    return slot_->info;
}

bool ViewerState::attempt_running() {
    std::lock_guard lock(attempt_mutex_);
    return attempt_running_;
}

std::shared_ptr<CursorShapeCache> ViewerState::current_cursor_shapes() const {
    std::lock_guard lock(slot_mutex_);
    return slot_ ? slot_->cursor_shapes : nullptr;
}

void ViewerState::set_pending(net::quic::ConnectionPtr connection) {
    net::quic::ConnectionPtr replaced;
    std::lock_guard lock(pending_mutex_);
    replaced = std::exchange(pending_, std::move(connection));
}

void ViewerState::clear_pending() { (void)take_pending(); }

net::quic::ConnectionPtr ViewerState::take_pending() {
    std::lock_guard lock(pending_mutex_);
    return std::exchange(pending_, nullptr);
}

bool ViewerState::attempt_cancelled() {
    std::lock_guard lock(attempt_mutex_);
    return attempt_running_ && attempt_cancelled_;
}

bool ViewerState::begin_attempt(std::function<void()> cancel) {
    std::lock_guard lock(attempt_mutex_);
    if (attempt_running_) return false;
    attempt_running_ = true;
    attempt_cancelled_ = false;
    cancel_attempt_ = std::move(cancel);
    attempt_ended_ = std::make_shared<AttemptEnded>(host_.executor(), 1);
    return true;
}

void ViewerState::end_attempt() {
    std::function<void()> dropped;
    std::shared_ptr<AttemptEnded> ended;
    {
        std::lock_guard lock(attempt_mutex_);
        attempt_running_ = false;
        dropped = std::exchange(cancel_attempt_, nullptr);
        ended = std::exchange(attempt_ended_, nullptr);
    }
    if (ended) ended->try_send(asio::error_code{}, true);
}

bool ViewerState::cancel_attempt() {
    std::function<void()> cancel;
    {
        std::lock_guard lock(attempt_mutex_);
        if (!attempt_running_) return false;
        attempt_cancelled_ = true;
        cancel = cancel_attempt_;
    }
    if (auto pending = take_pending())
        pending->close(wire::close_code::kAbandoned, wire::close_reason::kCancelled);
    if (cancel) cancel();
    return true;
}

std::uint64_t ViewerState::next_session_id() { return session_counter_.fetch_add(1); }

asio::awaitable<void> ViewerState::shutdown() {
    std::shared_ptr<AttemptEnded> attempt;
    {
        std::lock_guard lock(attempt_mutex_);
        attempt = attempt_ended_;
    }
    (void)cancel_attempt();
    if (attempt) (void)co_await attempt->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)close_active_viewer(*this);
    co_await tasks_->join();
}

bool close_active_viewer(ViewerState& state) {
    auto taken = state.take_connection();
    if (!taken) return false;
    if (taken->session && taken->session->connection)
        taken->session->connection->close(wire::close_code::kEnded, wire::close_reason::kViewerClosed);
    return true;
}

std::string viewer_error_text(const wire::TransportError& error) {
    // The host asking for its code is the usual first step of a connection with one, not a failure.
    if (error.kind() == wire::TransportErrorKind::Denied && error.deny_kind() == wire::DenyKind::PinRequired) {
        return "Karşı bilgisayar bağlanmak için erişim kodu (PIN) istedi.";
    }
    std::string text = wire::transport_error_message(error);
    if (auto detail = wire::transport_error_detail(error)) {
        text += " · ";
        text += *detail;
    }
    return text;
}

namespace {

// What the user is told when the host cannot be reached at all (no answer, or the connection could
// not be made). Firewalls here let ports through rather than programs, so the advice names the
// UDP port sharing listens on.
constexpr std::string_view kUnreachableHostText =
    "Karşı bilgisayara ulaşılamadı. Karşı bilgisayarda paylaşımın açık olduğunu, adresi doğru yazdığınızı ve "
    "oradaki güvenlik duvarının uygulamanın kullandığı UDP bağlantı noktasına (varsayılan 47624) izin verdiğini "
    "kontrol edin.";

}  // namespace

// The kind is the error's code; a failed connect or a time-out gets the unreachable-host text, any
// other error its user message; a rendezvous detail becomes `technical`.
CommandError viewer_error_to_command_error(const wire::TransportError& error) {
    using Kind = wire::TransportErrorKind;
    CommandError out = wire::transport_error_to_command_error(error);
    // The viewer's own advice when the host cannot be reached at all.
    if (error.kind() == Kind::Connect || error.kind() == Kind::Timeout) out.message = kUnreachableHostText;
    return out;
}

}  // namespace ryn::viewer
