// The admission chain of one connection: QUIC handshake and Hello within one deadline, then the
// fixed order of checks (version, lists, cool-down, access code with the attempt limiter,
// unknown-device guard, busy place), the consent request and the hand-off to the session loop.

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

#include "host/engine.hpp"
#include "base/race.hpp"
#include "host/session_loop.hpp"
#include "host/session_quic.hpp"
#include "net/framing/framing.hpp"
#include "wire/host_control.hpp"
#include "wire/text_clean.hpp"
#include "wire/viewer_control.hpp"
#include "net/quic/peer_identity.hpp"
#include "wire/close_codes.hpp"

namespace ryn::host {

namespace {

// The cast fits the duration to the clock's own tick; a fraction of a tick is cut off.
Instant plus(Instant t, Duration d) { return t + std::chrono::duration_cast<Instant::duration>(d); }

// Overwrites a frame, its unused capacity included, before the memory is released.
void wipe(std::vector<std::uint8_t>& v) {
    if (v.capacity() > 0) sodium_memzero(v.data(), v.capacity());
    v.clear();
}

// The access-code derivations of every host run here, never on the runtime's threads.
asio::thread_pool& pin_pool() {
    // Built on first use and shared by the whole process. Its two threads limit the derivations
    // running at once to two.
    static asio::thread_pool pool(2);
    return pool;
}

// What a refusal needs in order to be reported and sent. viewer_name stays empty until a Hello has
// been read.
struct AdmissionContext {
    std::shared_ptr<HostShared> shared;
    quic::ConnectionPtr connection;
    std::optional<PeerIdentity> peer;
    SocketAddress remote;
    std::optional<std::string> viewer_name;
};

// Ends a connection that is not admitted. refusal_wire decides the form: without a denied code the
// viewer gets just a close with the ended code, otherwise a Denied message goes out first if there
// is a control stream. The stream behind send is moved away once the message is written and
// finished, so the caller must not use it afterwards.
asio::awaitable<void> refuse_connection(AdmissionContext& ctx, quic::SendStream* send, const RefusalReason& reason,
                                        bool report) {
    if (report) emit_refusal_event(*ctx.shared, ctx.peer, ctx.remote, ctx.viewer_name, reason);
    const auto wire = refusal_wire(reason);
    if (!wire.denied_code) {
        ctx.connection->close(protocol::close_code::kEnded, protocol::close_reason::kRefused);
        co_return;
    }
    if (send) {
        // Temporaries inside a co_await expression are kept out of it: g++ 12 destroys some twice.
        const protocol::HostControl denied = protocol::Denied{wire.message, *wire.denied_code};
        const bool written = (co_await framing::write_host_control(*send, denied)).has_value();
        if (written && send->finish().has_value()) {
            // Give the message a bounded chance to arrive before the close overtakes it.
            Race race(co_await asio::this_coro::executor);
            // The racing task shares ownership of the stream, so it does not depend on the
            // caller's object, to which send points.
            auto stream = std::make_shared<quic::SendStream>(std::move(*send));
            race.add(0, [stream]() -> asio::awaitable<void> { co_await stream->wait_acknowledged(); });
            auto conn = ctx.connection;
            race.add(1, [conn]() -> asio::awaitable<void> { co_await conn->closed(); });
            // The wait ends at the first of three things: the viewer acknowledged the data, the
            // connection closed, or two seconds went by.
            co_await race.wait(*ctx.shared->clock, plus(ctx.shared->clock->now(), std::chrono::seconds(2)));
        }
    }
    ctx.connection->close(wire.close_code, protocol::close_reason::kRefused);
}

// Result of waiting for the Hello. The hello and control members are filled in for Kind::hello
// alone; with the other kinds they keep their default state.
struct HelloRead {
    enum class Kind { no_hello, malformed, hello } kind = Kind::no_hello;
    protocol::Hello hello;
    quic::BiStream control;
};

// Takes the first bidirectional stream the viewer opens and reads one frame from it, no larger
// than the Hello limit. It sets no deadline itself; handle_connection races it against one.
asio::awaitable<HelloRead> read_hello(quic::ConnectionPtr conn) {
    HelloRead out;
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return out;
    auto frame = co_await framing::read_frame(bi->recv, protocol::kHelloMaxPayload);
    if (!frame) {
        // A stream or connection that closed before a full frame counts as no Hello, which the
        // caller does not report. Another read error counts as malformed, which it does report.
        out.kind = frame.error().kind() == protocol::TransportErrorKind::Closed ? HelloRead::Kind::no_hello
                                                                                  : HelloRead::Kind::malformed;
        co_return out;
    }
    auto message = protocol::decode_viewer_control(*frame);
    // The wipe comes before the result is checked, so a frame that fails to decode is overwritten
    // too.
    wipe(*frame);  // it may hold the access code
    if (!message || !std::holds_alternative<protocol::Hello>(*message)) {
        out.kind = HelloRead::Kind::malformed;
        co_return out;
    }
    out.kind = HelloRead::Kind::hello;
    out.hello = std::move(std::get<protocol::Hello>(*message));
    out.control = std::move(*bi);
    co_return out;
}

// Holds the Pending claim of the busy place; clears it when the task ends without a session.
struct PendingClaim {
    std::shared_ptr<HostShared> shared;
    std::uint64_t request_id = 0;
    // True just while this connection holds the place as Pending. It is set under the busy lock
    // and cleared once the place turns Active or has been released by hand, so the destructor
    // leaves a later state alone.
    bool armed = false;
    ~PendingClaim() {
        if (armed) clear_session_slot_request(*shared, request_id);
    }
};

}  // namespace

// Carries one connection from the handshake to the end of its session. Each check either passes or
// refuses and returns, so a later step can rely on the earlier ones. The cheap checks come before
// the access code, whose derivation is costly, and the busy place is claimed last, so that a
// viewer refused earlier does not occupy it.
asio::awaitable<void> handle_connection(quic::Incoming incoming, HandshakeSlot slot, std::shared_ptr<HostShared> shared) {
    auto& clock = *shared->clock;
    const auto ex = co_await asio::this_coro::executor;
    // Computed once and used for both races below: with a deadline of 10 s, a handshake that takes
    // 7 s leaves 3 s for the Hello.
    const Instant deadline = plus(clock.now(), shared->config.handshake_deadline);

    auto accepted = incoming.accept();
    if (!accepted) co_return;
    quic::ConnectionPtr conn = std::move(*accepted);

    {
        Race race(ex);
        // The flag is shared with the racing task, which may still hold it when the deadline wins.
        // Index 0 says just that the task ended; the flag tells whether the handshake succeeded.
        auto ok = std::make_shared<bool>(false);
        race.add(0, [conn, ok]() -> asio::awaitable<void> { *ok = (co_await conn->established()).has_value(); });
        if (co_await race.wait(clock, deadline) != 0 || !*ok) co_return;
    }

    const SocketAddress remote = conn->remote_address();
    const IpAddress address = normalize_address(remote.address());
    const bool relayed = is_relayed_address(*shared, remote);

    auto identity = quic::peer_identity(*conn);
    if (!identity) {
        conn->close(protocol::close_code::kIdentityUnreadable, protocol::close_reason::kIdentityUnreadable);
        co_return;
    }
    const PeerIdentity peer = *identity;
    AdmissionContext ctx{shared, conn, peer, remote, std::nullopt};

    HelloRead hello_read;
    {
        Race race(ex);
        // Shared for the same reason; the result is moved out only if the reading task came first.
        auto result = std::make_shared<HelloRead>();
        race.add(0, [conn, result]() -> asio::awaitable<void> { *result = co_await read_hello(conn); });
        if (co_await race.wait(clock, deadline) == 0) {
            hello_read = std::move(*result);
        } else {
            hello_read.kind = HelloRead::Kind::malformed;  // the deadline passed
        }
    }
    if (hello_read.kind == HelloRead::Kind::no_hello) {
        conn->close(protocol::close_code::kNoValidHello, protocol::close_reason::kNoHello);
        co_return;
    }
    if (hello_read.kind == HelloRead::Kind::malformed) {
        emit_refusal_event(*shared, peer, remote, std::nullopt, refusal::Malformed{});
        conn->close(protocol::close_code::kNoValidHello, protocol::close_reason::kNoValidHello);
        co_return;
    }
    protocol::Hello& hello = hello_read.hello;
    // Points into hello_read, so it is valid for refusals and the HelloAck until run_session takes
    // the stream over.
    quic::SendStream* send = &hello_read.control.send;

    ctx.viewer_name = hello.viewer_name ? protocol::sanitize_peer_name(*hello.viewer_name) : std::nullopt;
    const bool capturing = shared->config.video && shared->config.video->is_capturing();
    // Bit 0 is the one feature bit that can survive, and it needs a running capture: a request of
    // 3 becomes 1 while capturing and 0 otherwise.
    const std::uint32_t features = hello.features & (capturing ? 1u : 0u);

    if (hello.version != protocol::PROTOCOL_VERSION) {
        {
            // The reason is a named variable for the cause given in refuse_connection: no
            // temporaries inside a co_await expression. The refusals below follow the same
            // pattern.
            const RefusalReason r = refusal::Version{hello.version};
            co_await refuse_connection(ctx, send, r, true);
        }
        co_return;
    }
    if (!shared->policy->allows(peer.fingerprint)) {
        {
            const RefusalReason r = refusal::NotAllowed{};
            co_await refuse_connection(ctx, send, r, true);
        }
        co_return;
    }
    const bool known = is_known_device(*shared, peer.fingerprint);
    const bool exempt = shared->limiter->is_exempt(address);
    // An exempt address may be shared by many viewers, and a known device is judged by its
    // fingerprint, so in both cases cool-downs are kept without the address.
    const std::optional<IpAddress> address_key = (exempt || known) ? std::nullopt : std::optional<IpAddress>(address);

    if (auto left = shared->cooldowns.remaining(peer.fingerprint, address_key, clock.now())) {
        {
            const RefusalReason r = refusal::Cooldown{*left};
            co_await refuse_connection(ctx, send, r, true);
        }
        co_return;
    }

    if (shared->config.pin_hash) {
        // A missing code returns before the limiter is asked, so it does not count as a failed
        // attempt.
        if (!hello.pin) {
            {
                const RefusalReason r = refusal::PinRequired{};
                co_await refuse_connection(ctx, send, r, true);
            }
            co_return;
        }
        // The code is moved out of the Hello, which lives as long as the session, so that no copy
        // stays there after the check.
        protect::SecretBytes code = std::move(*hello.pin);
        hello.pin.reset();
        // A known device is scored under its fingerprint and is not held up by the limiter's
        // global lock; an unknown one is scored by address and also by the global window.
        auto begun = known ? shared->limiter->begin_for_device(address, peer.fingerprint)
                           : shared->limiter->begin_for_address(address);
        if (auto* lock = std::get_if<Lockout>(&begun)) {
            code.clear();
            {
                const RefusalReason r = refusal::PinLocked{*lock};
                co_await refuse_connection(ctx, send, r, true);
            }
            co_return;
        }
        // From here the attempt is open. If this coroutine is destroyed before finish is called,
        // the guard's destructor records a failure.
        AttemptGuard guard = std::move(std::get<AttemptGuard>(begun));
        bool ok = false;
        {
            // The permit is held until the derivation is over. The job owns the code and a copy of
            // the stored hash, so it uses nothing of this frame from the pool's thread.
            auto permit = co_await shared->pin_checks.lock();
            identity::PinHash stored = *shared->config.pin_hash;
            auto job = [code = std::move(code), stored = std::move(stored)]() mutable -> asio::awaitable<bool> {
                co_return identity::run_pin_check_job(std::move(code), std::move(stored));
            };
            ok = co_await asio::co_spawn(pin_pool(), std::move(job), asio::use_awaitable);
        }
        // finish runs for a right code as well as a wrong one, since success clears the entry's
        // failures. The lockout it returns is used in the refusal alone.
        if (auto lock = shared->limiter->finish(std::move(guard), ok); !ok) {
            {
                const RefusalReason r = refusal::PinFailed{lock};
                co_await refuse_connection(ctx, send, r, true);
            }
            co_return;
        }
    }

    if (!known) {
        const Instant now = clock.now();
        // Asked after the code check, so a correct code does not let an unknown device past the
        // guard. should_report decides whether this refusal also produces an event.
        if (shared->flood_guard.remaining(now)) {
            const bool report = shared->flood_guard.should_report(now);
            {
                const RefusalReason r = refusal::TooMany{};
                co_await refuse_connection(ctx, send, r, report);
            }
            co_return;
        }
    }

    const std::uint64_t request_id = shared->next_request_id.fetch_add(1);
    // Declared before the place is taken, so that each later exit, an exception included, gives
    // the place back while the claim is armed.
    PendingClaim claim{shared, request_id, false};
    {
        // Test and claim happen under one lock; of two viewers arriving together, one sees Idle
        // and the other is refused as busy.
        std::unique_lock lock(shared->busy_mu);
        if (std::holds_alternative<BusySlot::Idle>(shared->busy.state)) {
            shared->busy.state = BusySlot::Pending{request_id};
            claim.armed = true;
        } else {
            // Read before unlocking, because the state may change right after. The lock must be
            // released before the co_await, as a mutex must not stay locked while the coroutine is
            // suspended.
            const bool pending = std::holds_alternative<BusySlot::Pending>(shared->busy.state);
            lock.unlock();
            {
                const RefusalReason r = refusal::Busy{pending};
                co_await refuse_connection(ctx, send, r, true);
            }
            co_return;
        }
    }

    // Consent.
    {
        HostEvent e{event::ConsentRequested{peer, remote, ctx.viewer_name, request_id, relayed}, 0};
        co_await send_host_event(*shared, std::move(e));
    }
    ConsentReceiver receiver = shared->consent
                                   ? shared->consent->request(ConsentQuery{peer, remote, ctx.viewer_name, request_id, relayed})
                                   : ConsentReceiver();
    ConsentOutcome outcome;
    {
        // Three ways out: an answer (0), the connection closing (1) or the consent timeout. That
        // timeout starts now and is independent of the handshake deadline.
        Race race(ex);
        auto decision = std::make_shared<std::optional<std::uint8_t>>();
        auto rx = std::make_shared<ConsentReceiver>(std::move(receiver));
        race.add(0, [rx, decision]() -> asio::awaitable<void> { *decision = co_await rx->receive(); });
        race.add(1, [conn]() -> asio::awaitable<void> { co_await conn->closed(); });
        const int first = co_await race.wait(clock, plus(clock.now(), shared->config.consent_timeout));
        if (first == 0) {
            // The value 0 approves; another value, or a channel that ends without one, denies.
            outcome = (*decision && **decision == 0) ? ConsentOutcome::approved : ConsentOutcome::denied;
        } else if (first == 1) {
            // Stopping the host closes connections too, so the flag tells that case from a viewer
            // who left.
            outcome = shared->stopping.load() ? ConsentOutcome::host_stopped : ConsentOutcome::viewer_left;
        } else {
            outcome = ConsentOutcome::timeout;
        }
        rx->close();  // a late answer is refused by the channel
    }
    // The policy may have changed while the question was open; a device blocked meanwhile is
    // denied in spite of the approval.
    if (outcome == ConsentOutcome::approved && !shared->policy->allows(peer.fingerprint))
        outcome = ConsentOutcome::denied;

    bool ack_failed = false;
    if (outcome == ConsentOutcome::approved) {
        // The larger limits, 32 bidirectional streams and a receive window of 16 MiB, are granted
        // only after approval.
        conn->set_max_remote_bidi_streams(32);
        conn->set_receive_window(16777216);
        std::optional<capture::VideoInfo> video;
        if (shared->config.video) {
            // A capture that has not reported a picture yet has no geometry to announce.
            const auto info = shared->config.video->video_info();
            if (info.width != 0 && info.height != 0) video = info;
        }
        protocol::HelloAck ack;
        ack.version = protocol::PROTOCOL_VERSION;
        ack.host_name = protocol::sanitize_peer_name(shared->config.host_name).value_or(std::string());
        if (video) ack.video = to_wire(*video);
        ack.features = features;
        const protocol::HostControl ack_message = ack;
        const bool written = (co_await framing::write_host_control(*send, ack_message)).has_value();
        // The viewer can vanish between the approval and this write. The outcome is then rewritten
        // and the code falls through to the path without admission.
        if (!written) {
            outcome = shared->stopping.load() ? ConsentOutcome::host_stopped : ConsentOutcome::viewer_left;
            ack_failed = true;
        } else {
            auto session = std::make_shared<ActiveSession>();
            session->peer = peer;
            session->remote = remote;
            session->viewer_name = ctx.viewer_name;
            session->started_at = std::chrono::system_clock::now();
            session->relayed = relayed;
            session->connection = conn;
            session->session_id = request_id;
            {
                std::lock_guard lock(shared->busy_mu);
                shared->busy.state = BusySlot::Active{session};
                // Disarmed under the same lock that makes the place Active, so the claim can no
                // longer clear a place that now belongs to the session.
                claim.armed = false;
            }
            // Checked again now that the session is visible in the busy place: a block made after
            // the previous check but before this point would otherwise have found no session to
            // close.
            if (!shared->policy->allows(peer.fingerprint)) close_blocked_connection(*session);
            {
                HostEvent e{event::ConsentClosed{request_id, ConsentOutcome::approved}, 0};
                co_await send_host_event(*shared, std::move(e));
            }
            shared->cooldowns.clear(peer.fingerprint, address_key);
            // The handshake is over; keeping the slot through the session would take it from new
            // connections.
            slot.release();
            {
                std::lock_guard lock(shared->seen_mu);
                // At 4096 devices the set stops growing; the session goes on, but a new device is
                // not added.
                if (shared->seen_devices.size() < 4096) shared->seen_devices.insert(peer.fingerprint);
            }
            {
                HostEvent e{event::SessionStarted{peer, remote, ctx.viewer_name, request_id, relayed}, 0};
                co_await send_host_event(*shared, std::move(e));
            }
            const Instant started = clock.now();
            // Runs until the session ends and takes both halves of the control stream, so send
            // must not be used after this line.
            const SessionEndReason reason =
                co_await run_session(conn, std::move(hello_read.control.send), std::move(hello_read.control.recv),
                                     shared, session, video, features);
            // The place is freed before SessionEnded is sent, so a slow event receiver does not
            // keep the next viewer out.
            clear_session_slot(*shared, session);
            const Duration duration = age_of(started, clock.now());
            HostEvent ended{event::SessionEnded{peer, remote, duration, request_id, reason}, 0};
            co_await send_host_event(*shared, std::move(ended));
            co_return;
        }
    }

    // No admission.
    RefusalReason reason = refusal::Silent{};
    if (outcome == ConsentOutcome::denied) reason = refusal::ConsentDenied{};
    else if (outcome == ConsentOutcome::timeout) reason = refusal::ConsentTimeout{};
    clear_session_slot_request(*shared, request_id);
    claim.armed = false;
    // After a denial the question is already answered; for the other outcomes the consent side is
    // told that its request is over.
    if (outcome != ConsentOutcome::denied && shared->consent) shared->consent->closed(request_id, outcome);
    {
        HostEvent e{event::ConsentClosed{request_id, outcome}, 0};
        co_await send_host_event(*shared, std::move(e));
    }
    // A stopping host is not the viewer's doing, so neither a cool-down nor a refusal follows.
    if (outcome == ConsentOutcome::host_stopped) co_return;
    if (ack_failed) {
        // The user had approved this viewer, so a failed HelloAck clears the cool-downs instead of
        // adding one.
        shared->cooldowns.clear(peer.fingerprint, address_key);
    } else {
        // Denial, timeout and a viewer who left during the question start a cool-down; for unknown
        // devices they also count toward the flood guard.
        shared->cooldowns.register_refusal(peer.fingerprint, address_key, clock.now());
        if (!known) shared->flood_guard.record(clock.now());
    }
    co_await refuse_connection(ctx, send, reason, true);
}

}  // namespace ryn::host
