// The admission of one connection, run on the engine's shared state (so it lives with the engine, and
// admission/ holds the steps it uses): the QUIC handshake and the Hello within one deadline, then the
// checks in their fixed order (version, device lists, cool-down, access code with the attempt
// limiter, unknown-device guard, busy place), the consent request, the HelloAck and the hand-off
// to the session loop. Each step is one function below; a step that refuses the viewer says so
// and the chain stops there.

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "host/engine.hpp"
#include "base/race.hpp"
#include "host/session_loop.hpp"
#include "host/session_quic.hpp"
#include "net/framing/framing.hpp"
#include "wire/close_codes.hpp"
#include "wire/host_control.hpp"
#include "wire/text_clean.hpp"
#include "wire/viewer_control.hpp"
#include "net/quic/peer_identity.hpp"

namespace ryn::host {

namespace {

// The access-code derivations of every host run here, never on the runtime's threads: two for
// unknown devices and one for known devices, so the owner's derivation never queues behind a
// stranger's.
asio::thread_pool& access_code_pool() {
    static asio::thread_pool pool(3);
    return pool;
}

struct HelloRead {
    enum class Kind { no_hello, malformed, hello } kind = Kind::no_hello;
    wire::Hello hello;
    net::quic::BiStream control;
};

// The first stream the viewer opens and the Hello on it. The frame may hold the access code: it
// is read into a wiping buffer, and the decoded code sits in one of its own.
asio::awaitable<HelloRead> read_hello_frame(net::quic::ConnectionPtr conn) {
    HelloRead out;
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return out;
    auto frame = co_await net::framing::read_secret_frame(bi->recv, wire::kHelloMaxPayload);
    if (!frame) {
        out.kind = frame.error().kind() == wire::TransportErrorKind::Closed ? HelloRead::Kind::no_hello
                                                                                  : HelloRead::Kind::malformed;
        co_return out;
    }
    auto message = wire::decode_viewer_control(frame->span());
    if (!message || !std::holds_alternative<wire::Hello>(*message)) {
        out.kind = HelloRead::Kind::malformed;
        co_return out;
    }
    out.kind = HelloRead::Kind::hello;
    out.hello = std::move(std::get<wire::Hello>(*message));
    out.control = std::move(*bi);
    co_return out;
}

// Holds the busy place for a consent request; frees it when the admission ends without a session.
struct BusyPlaceClaim {
    std::shared_ptr<HostShared> shared;
    std::uint64_t request_id = 0;
    bool held = false;
    ~BusyPlaceClaim() {
        if (held) shared->sessions().release_request(request_id);
    }
};

// Asks the capture to make itself ready (without reading the screen) for as long as a viewer's
// admission and then its session last, so an admitted viewer's first picture needs no set-up.
class ReadyHold {
public:
    explicit ReadyHold(std::shared_ptr<media::source::VideoSource> source) : source_(std::move(source)) {
        if (source_) source_->hold_ready(true);
    }
    ~ReadyHold() {
        if (source_) source_->hold_ready(false);
    }
    ReadyHold(const ReadyHold&) = delete;
    ReadyHold& operator=(const ReadyHold&) = delete;

private:
    std::shared_ptr<media::source::VideoSource> source_;
};

class Admission {
public:
    Admission(net::quic::Incoming incoming, admission::HandshakeSlot slot, std::shared_ptr<HostShared> shared)
        : incoming_(std::move(incoming)),
          slot_(std::move(slot)),
          shared_(std::move(shared)),
          clock_(shared_->clock()),
          deadline_(base::plus(clock_.now(), shared_->config().handshake_deadline)) {}

    asio::awaitable<void> run() {
        if (!co_await complete_handshake()) co_return;
        if (!read_peer_identity()) co_return;
        if (!co_await read_hello()) co_return;
        if (!co_await check_version()) co_return;
        if (!co_await check_device_lists()) co_return;
        if (!co_await check_cooldown()) co_return;
        // A known device has proven its key in the handshake: its capture set-up starts now and
        // overlaps the code check, whose derivation runs on a thread of its own for known devices,
        // so the owner's first picture does not wait for the whole set-up after admission.
        if (known_) ready_.emplace(shared_->config().video);
        if (!co_await check_access_code()) co_return;
        if (!co_await check_unknown_device_flood()) co_return;
        if (!co_await claim_busy_place()) co_return;
        // No check is left that could refuse it: from now on it keeps its place.
        slot_.proven();
        if (slot_.gave_way()) co_return;  // its connection is closed already
        // Anyone else's set-up overlaps the consent. It waits until no check is left that could
        // refuse: building a capture and an encoder for a peer without the access code, or for a
        // refused one, would let strangers make the host do that work at will, and a set-up running
        // beside the code's key derivation slows the derivation several times over.
        if (!ready_) ready_.emplace(shared_->config().video);
        ConsentOutcome outcome = co_await ask_consent();
        if (outcome == ConsentOutcome::approved) {
            auto video = announced_video();
            if (co_await send_hello_ack(video)) {
                co_await run_admitted_session(video);
                co_return;
            }
            ack_failed_ = true;
            outcome = shared_->stopping() ? ConsentOutcome::host_stopped : ConsentOutcome::viewer_left;
        }
        co_await close_unadmitted(outcome);
    }

private:
    // The QUIC handshake must complete before the deadline.
    asio::awaitable<bool> complete_handshake() {
        auto accepted = incoming_.accept();
        if (!accepted) co_return false;
        conn_ = std::move(*accepted);
        // Until it proves itself, the attempt gives way to a newcomer when every place is taken.
        slot_.on_give_way([weak = std::weak_ptr<net::quic::Connection>(conn_)] {
            if (auto conn = weak.lock()) conn->close(wire::close_code::kTooManyAttempts, wire::close_reason::kRefused);
        });
        // A known device is proven by its key as soon as its handshake is complete, even when a
        // newcomer asks for its place before this task has run again to read the key.
        slot_.proven_if([weak = std::weak_ptr<net::quic::Connection>(conn_),
                         weak_shared = std::weak_ptr<HostShared>(shared_)] {
            auto conn = weak.lock();
            auto shared = weak_shared.lock();
            if (!conn || !shared || !conn->is_established()) return false;
            auto peer = net::quic::peer_identity(*conn);
            return peer && shared->is_known_device(peer->fingerprint);
        });
        const auto ex = co_await asio::this_coro::executor;
        base::Race race(ex);
        auto ok = std::make_shared<bool>(false);
        auto conn = conn_;
        race.add(0, [conn, ok]() -> asio::awaitable<void> { *ok = (co_await conn->established()).has_value(); });
        if (co_await race.wait(clock_, deadline_) != 0 || !*ok) co_return false;
        slot_.handshake_done(clock_.now());
        remote_ = conn_->remote_address();
        address_ = admission::normalize_address(remote_.address());
        relayed_ = shared_->is_relayed_address(remote_);
        co_return true;
    }

    // The viewer's device identity from its certificate.
    bool read_peer_identity() {
        auto identity = net::quic::peer_identity(*conn_);
        if (!identity) {
            conn_->close(wire::close_code::kIdentityUnreadable, wire::close_reason::kIdentityUnreadable);
            return false;
        }
        peer_ = *identity;
        // A known device's attempt keeps its place: strangers' attempts never push it out.
        if (shared_->is_known_device(peer_.fingerprint)) slot_.proven();
        return !slot_.gave_way();
    }

    // The Hello must arrive before the same deadline; a late one counts as malformed.
    asio::awaitable<bool> read_hello() {
        HelloRead read;
        {
            const auto ex = co_await asio::this_coro::executor;
            base::Race race(ex);
            auto result = std::make_shared<HelloRead>();
            auto conn = conn_;
            race.add(0, [conn, result]() -> asio::awaitable<void> { *result = co_await read_hello_frame(conn); });
            if (co_await race.wait(clock_, deadline_) == 0) read = std::move(*result);
            else read.kind = HelloRead::Kind::malformed;
        }
        if (read.kind == HelloRead::Kind::no_hello) {
            conn_->close(wire::close_code::kNoValidHello, wire::close_reason::kNoHello);
            co_return false;
        }
        if (read.kind == HelloRead::Kind::malformed) {
            shared_->emit_refusal(peer_, remote_, std::nullopt, admission::refusal::Malformed{});
            conn_->close(wire::close_code::kNoValidHello, wire::close_reason::kNoValidHello);
            co_return false;
        }
        // A complete Hello proves nothing yet: its checks may still refuse it, and until they
        // have passed the attempt gives way (after those still in their handshake or silent).
        slot_.hello_read();
        if (slot_.gave_way()) co_return false;  // its connection is closed already
        hello_ = std::move(read.hello);
        control_ = std::move(read.control);
        viewer_name_ = hello_.viewer_name ? wire::sanitize_peer_name(*hello_.viewer_name) : std::nullopt;
        const bool capturing = shared_->config().video && shared_->config().video->is_capturing();
        features_ = hello_.features & (capturing ? 1u : 0u);
        co_return true;
    }

    asio::awaitable<bool> check_version() {
        if (hello_.version == wire::PROTOCOL_VERSION) co_return true;
        const admission::RefusalReason reason = admission::refusal::Version{hello_.version};
        co_await refuse(reason);
        co_return false;
    }

    asio::awaitable<bool> check_device_lists() {
        if (!shared_->policy().allows(peer_.fingerprint)) {
            const admission::RefusalReason reason = admission::refusal::NotAllowed{};
            co_await refuse(reason);
            co_return false;
        }
        // Known devices and exempt addresses are cooled down by device only.
        known_ = shared_->is_known_device(peer_.fingerprint);
        const bool exempt = shared_->limiter().is_exempt(address_);
        if (!exempt && !known_) address_key_ = address_;
        co_return true;
    }

    asio::awaitable<bool> check_cooldown() {
        auto left = shared_->cooldowns().remaining(peer_.fingerprint, address_key_, clock_.now());
        if (!left) co_return true;
        const admission::RefusalReason reason = admission::refusal::Cooldown{*left};
        co_await refuse(reason);
        co_return false;
    }

    // Only when the host has an access code. The attempt limiter is asked first; the derivation
    // runs off the runtime's threads, at most two at a time.
    asio::awaitable<bool> check_access_code() {
        const auto& stored = shared_->config().pin_hash;
        if (!stored) co_return true;
        if (!hello_.pin) {
            const admission::RefusalReason reason = admission::refusal::PinRequired{};
            co_await refuse(reason);
            co_return false;
        }
        base::SecretBytes code = std::move(*hello_.pin);
        hello_.pin.reset();
        auto begun = known_ ? shared_->limiter().begin_for_device(address_, peer_.fingerprint)
                            : shared_->limiter().begin_for_address(address_);
        if (auto* lock = std::get_if<admission::Lockout>(&begun)) {
            code.clear();
            const admission::RefusalReason reason = admission::refusal::PinLocked{*lock};
            co_await refuse(reason);
            co_return false;
        }
        admission::AttemptGuard guard = std::move(std::get<admission::AttemptGuard>(begun));
        bool ok = false;
        {
            auto permit = co_await shared_->access_code_checks(known_).lock();
            auto job = [code = std::move(code), record = *stored]() mutable -> asio::awaitable<bool> {
                co_return identity::run_pin_check_job(std::move(code), std::move(record));
            };
            ok = co_await asio::co_spawn(access_code_pool(), std::move(job), asio::use_awaitable);
        }
        auto lock = shared_->limiter().finish(std::move(guard), ok);
        if (ok) co_return true;
        const admission::RefusalReason reason = admission::refusal::PinFailed{lock};
        co_await refuse(reason);
        co_return false;
    }

    // Too many refused unknown devices lately: unknown devices wait (reported now and then).
    asio::awaitable<bool> check_unknown_device_flood() {
        if (known_) co_return true;
        const base::Instant now = clock_.now();
        if (!shared_->flood_guard().remaining(now)) co_return true;
        const bool report = shared_->flood_guard().should_report(now);
        const admission::RefusalReason reason = admission::refusal::TooMany{};
        co_await refuse(reason, report);
        co_return false;
    }

    // One consent request or one session at a time.
    asio::awaitable<bool> claim_busy_place() {
        request_id_ = shared_->next_request_id();
        const auto claim = shared_->sessions().claim_for_request(request_id_);
        if (claim == SessionRegistry::Claim::taken) {
            claim_.shared = shared_;
            claim_.request_id = request_id_;
            claim_.held = true;
            co_return true;
        }
        const admission::RefusalReason reason = admission::refusal::Busy{claim == SessionRegistry::Claim::busy_with_request};
        co_await refuse(reason);
        co_return false;
    }

    // The user's answer, the viewer leaving, the host stopping or the time-out, whichever comes
    // first; an approval stands only if the device lists still admit the device.
    asio::awaitable<ConsentOutcome> ask_consent() {
        {
            HostEvent e{event::ConsentRequested{peer_, remote_, viewer_name_, request_id_, relayed_}, 0};
            co_await shared_->send_event(std::move(e));
        }
        admission::ConsentReceiver receiver;
        if (auto* handler = shared_->consent())
            receiver = handler->request(ConsentQuery{peer_, remote_, viewer_name_, request_id_, relayed_});
        ConsentOutcome outcome;
        {
            const auto ex = co_await asio::this_coro::executor;
            base::Race race(ex);
            auto decision = std::make_shared<std::optional<std::uint8_t>>();
            auto rx = std::make_shared<admission::ConsentReceiver>(std::move(receiver));
            race.add(0, [rx, decision]() -> asio::awaitable<void> { *decision = co_await rx->receive(); });
            auto conn = conn_;
            race.add(1, [conn]() -> asio::awaitable<void> { co_await conn->closed(); });
            const int first = co_await race.wait(clock_, base::plus(clock_.now(), shared_->config().consent_timeout));
            if (first == 0) {
                outcome = (*decision && **decision == 0) ? ConsentOutcome::approved : ConsentOutcome::denied;
            } else if (first == 1) {
                outcome = shared_->stopping() ? ConsentOutcome::host_stopped : ConsentOutcome::viewer_left;
            } else {
                outcome = ConsentOutcome::timeout;
            }
            rx->close();  // a late answer is refused by the channel
        }
        if (outcome == ConsentOutcome::approved && !shared_->policy().allows(peer_.fingerprint))
            outcome = ConsentOutcome::denied;
        co_return outcome;
    }

    // A capture that has not reported a picture yet has no geometry to announce.
    std::optional<media::source::VideoInfo> announced_video() const {
        const auto& source = shared_->config().video;
        if (!source) return std::nullopt;
        const auto info = source->video_info();
        if (info.width == 0 || info.height == 0) return std::nullopt;
        return info;
    }

    asio::awaitable<bool> send_hello_ack(const std::optional<media::source::VideoInfo>& video) {
        conn_->set_max_remote_bidi_streams(32);
        conn_->set_receive_window(16777216);
        wire::HelloAck ack;
        ack.version = wire::PROTOCOL_VERSION;
        ack.host_name = wire::sanitize_peer_name(shared_->config().host_name).value_or(std::string());
        if (video) ack.video = to_wire(*video);
        ack.features = features_;
        const wire::HostControl message = ack;
        co_return (co_await net::framing::write_host_control(control_.send, message)).has_value();
    }

    // The place goes from the request to the session, which runs until it ends; the events tell
    // the application when it started and how it ended.
    asio::awaitable<void> run_admitted_session(std::optional<media::source::VideoInfo> video) {
        auto session = std::make_shared<ActiveSession>();
        session->peer = peer_;
        session->remote = remote_;
        session->viewer_name = viewer_name_;
        session->started_at = std::chrono::system_clock::now();
        session->relayed = relayed_;
        session->connection = conn_;
        session->session_id = request_id_;
        shared_->sessions().start_session(session);
        claim_.held = false;
        if (!shared_->policy().allows(peer_.fingerprint)) close_blocked_connection(*session);
        {
            HostEvent e{event::ConsentClosed{request_id_, ConsentOutcome::approved}, 0};
            co_await shared_->send_event(std::move(e));
        }
        shared_->cooldowns().clear(peer_.fingerprint, address_key_);
        slot_.release();
        shared_->remember_device(peer_.fingerprint);
        {
            HostEvent e{event::SessionStarted{peer_, remote_, viewer_name_, request_id_, relayed_}, 0};
            co_await shared_->send_event(std::move(e));
        }
        const base::Instant started = clock_.now();
        const SessionEndReason reason = co_await run_session(conn_, std::move(control_.send), std::move(control_.recv),
                                                             shared_, session, video, features_);
        shared_->sessions().end_session(session);
        const base::Duration duration = base::age_of(started, clock_.now());
        HostEvent ended{event::SessionEnded{peer_, remote_, duration, request_id_, reason}, 0};
        co_await shared_->send_event(std::move(ended));
    }

    // No session: the request closes, the viewer is told why (unless the host is stopping) and,
    // except after a failed HelloAck or the viewer's own giving up, the refusal cools the device
    // down. A viewer that cancelled its request was refused by nobody; the request it made still
    // counts towards the guard against floods of requests from unknown devices.
    asio::awaitable<void> close_unadmitted(ConsentOutcome outcome) {
        admission::RefusalReason reason = admission::refusal::Silent{};
        if (outcome == ConsentOutcome::denied) reason = admission::refusal::ConsentDenied{};
        else if (outcome == ConsentOutcome::timeout) reason = admission::refusal::ConsentTimeout{};
        shared_->sessions().release_request(request_id_);
        claim_.held = false;
        if (outcome != ConsentOutcome::denied && shared_->consent()) shared_->consent()->closed(request_id_, outcome);
        {
            HostEvent e{event::ConsentClosed{request_id_, outcome}, 0};
            co_await shared_->send_event(std::move(e));
        }
        if (outcome == ConsentOutcome::host_stopped) co_return;
        if (ack_failed_) {
            shared_->cooldowns().clear(peer_.fingerprint, address_key_);
        } else if (outcome == ConsentOutcome::viewer_left) {
            if (!known_) shared_->flood_guard().record(clock_.now());
        } else {
            shared_->cooldowns().register_refusal(peer_.fingerprint, address_key_, clock_.now());
            if (!known_) shared_->flood_guard().record(clock_.now());
        }
        co_await refuse(reason);
    }

    // Reports the refusal (when asked), sends Denied with a bounded chance to arrive, and closes
    // the connection with the reason's code.
    asio::awaitable<void> refuse(const admission::RefusalReason& reason, bool report = true) {
        if (report) shared_->emit_refusal(peer_, remote_, viewer_name_, reason);
        const auto wire = admission::refusal_wire(reason);
        // Decided: the place goes to the first newcomer that needs it, while the refusal below
        // still waits for its message to arrive (a peer that never acknowledges it would hold the
        // place for the whole wait).
        slot_.refusing([weak = std::weak_ptr<net::quic::Connection>(conn_), code = wire.close_code] {
            if (auto conn = weak.lock()) conn->close(code, wire::close_reason::kRefused);
        });
        if (!wire.denied_code) {
            conn_->close(wire::close_code::kEnded, wire::close_reason::kRefused);
            co_return;
        }
        // Temporaries inside a co_await expression are kept out of it: g++ 12 destroys some twice.
        const wire::HostControl denied = wire::Denied{wire.message, *wire.denied_code};
        const bool written = (co_await net::framing::write_host_control(control_.send, denied)).has_value();
        if (written && control_.send.finish().has_value()) {
            // Give the message a bounded chance to arrive before the close overtakes it.
            const auto ex = co_await asio::this_coro::executor;
            base::Race race(ex);
            auto stream = std::make_shared<net::quic::SendStream>(std::move(control_.send));
            race.add(0, [stream]() -> asio::awaitable<void> { (void)co_await stream->wait_acknowledged(); });
            auto conn = conn_;
            race.add(1, [conn]() -> asio::awaitable<void> { co_await conn->closed(); });
            co_await race.wait(clock_, base::plus(clock_.now(), std::chrono::seconds(2)));
        }
        conn_->close(wire.close_code, wire::close_reason::kRefused);
    }

    net::quic::Incoming incoming_;
    admission::HandshakeSlot slot_;
    std::shared_ptr<HostShared> shared_;
    base::TaskClock& clock_;
    const base::Instant deadline_;

    net::quic::ConnectionPtr conn_;
    admission::SocketAddress remote_;
    admission::IpAddress address_;
    bool relayed_ = false;
    PeerIdentity peer_;
    wire::Hello hello_;
    net::quic::BiStream control_;
    std::optional<std::string> viewer_name_;
    std::uint32_t features_ = 0;
    bool known_ = false;
    // The address the cool-down and the limiter count under; none for known devices and exempt
    // addresses.
    std::optional<admission::IpAddress> address_key_;
    std::uint64_t request_id_ = 0;
    BusyPlaceClaim claim_;
    bool ack_failed_ = false;
    std::optional<ReadyHold> ready_;
};

}  // namespace

// Counts a connection that came through a relay for as long as it lasts, so the relay's address
// leaves the host's set when its connections are over.
class RelayedConnection {
public:
    RelayedConnection(std::shared_ptr<HostShared> shared, const admission::SocketAddress& remote)
        : shared_(std::move(shared)), remote_(remote), counted_(shared_->relayed_connection_began(remote)) {}
    ~RelayedConnection() {
        if (counted_) shared_->relayed_connection_ended(remote_);
    }
    RelayedConnection(const RelayedConnection&) = delete;
    RelayedConnection& operator=(const RelayedConnection&) = delete;

private:
    std::shared_ptr<HostShared> shared_;
    admission::SocketAddress remote_;
    bool counted_;
};

asio::awaitable<void> handle_connection(net::quic::Incoming incoming, admission::HandshakeSlot slot, std::shared_ptr<HostShared> shared) {
    RelayedConnection relayed(shared, incoming.remote_address());
    Admission admission(std::move(incoming), std::move(slot), std::move(shared));
    co_await admission.run();
}

}  // namespace ryn::host
