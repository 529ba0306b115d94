/*
 * Keeps a sharing host registered with its rendezvous server through a loop of attempts, each
 * raced against the stop signal. An attempt connects, registers and then serves the connection
 * until it fails, and returns an Outcome that the loop turns into a log line, a published state
 * and a wait. While registered, events from the server start punching and relay priming on the
 * host's own endpoint. The back-off, the failure count and the background task handles live in the
 * Registration object and outlast single attempts, while the session ends with its attempt.
 */
#include "rendezvous/registration.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>

#include <sodium.h>

#include <fmt/format.h>

#include "base/host_port.hpp"
#include "base/race.hpp"
#include "rendezvous/failures.hpp"
#include "base/log.hpp"

namespace ryn::rendezvous {

using namespace std::chrono_literals;

namespace {

// Why an attempt ended: the text for the user, the text for the log, and whether the next try
// should wait about a minute whatever the back-off is.
struct Outcome {
    std::string message;
    std::string technical;
    bool long_wait = false;
};

Outcome outcome_of(const TransportError& e) {
    auto report = wire::transport_error_report(e);
    return {std::move(report.message), std::move(report.technical), report.slow_retry};
}

// The code in the technical text is derived from the user message, so both always describe the
// same cause.
Outcome outcome_of(const RvCloseText& t) {
    return {t.message, fmt::format("{}: {}", rv_code_from_message(t.message).code, t.detail), t.long_wait};
}

SocketAddress unmapped(const SocketAddress& a) {
    if (a.address().is_v6() && a.address().to_v6().is_v4_mapped()) {
        return {asio::ip::make_address_v4(asio::ip::v4_mapped, a.address().to_v6()), a.port()};
    }
    return a;
}

bool refused_target(const SocketAddress& a) {
    if (a.port() == 0) return true;
    const auto ip = a.address();
    if (ip.is_v4()) {
        const auto v = ip.to_v4().to_uint();
        return v == 0 || v == 0xFFFFFFFF || (v >> 28) == 0xE;
    }
    const auto v6 = ip.to_v6();
    return v6.is_unspecified() || v6.is_multicast();
}

// The addresses announced in Register: at most one.
std::vector<SocketAddress> announced_addresses(const SocketAddress& local, const SocketAddress& server,
                                               const asio::any_io_executor& ex) {
    if (local.port() == 0) return {};
    if (!local.address().is_unspecified()) return {local};
    // Listening on every interface: ask the system which interface routes to the server.
    asio::ip::udp::socket probe(ex);
    asio::error_code ec;
    const auto family = server.address().is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4();
    probe.open(family, ec);
    if (ec) return {};
    probe.bind(asio::ip::udp::endpoint(family, 0), ec);
    if (ec) return {};
    // Connecting a UDP socket sends nothing; it only makes the system choose a route and with it a
    // source address. Any failure on the way gives an empty list, and the registration goes on
    // without an announced address.
    probe.connect(server, ec);
    if (ec) return {};
    auto chosen = probe.local_endpoint(ec);
    if (ec) return {};
    chosen = unmapped(chosen);
    if (chosen.address().is_unspecified()) return {};
    // The address comes from the probe but the port from the session socket, since the probe's own
    // port vanishes with it.
    return {SocketAddress(chosen.address(), local.port())};
}

double system_random() {
    // 53 random bits as a fraction in [0, 1).
    std::uint64_t bits = 0;
    randombytes_buf(&bits, sizeof bits);
    // Dropping 11 of 64 bits leaves the 53 that a double holds exactly, so the largest result is 1
    // - 2^-53 and 1.0 is never reached.
    return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

class Registration {
public:
    explicit Registration(RegistrationParams p) : p_(std::move(p)) {
        if (!p_.random) p_.random = system_random;
    }

    // Publishes Connecting, runs one attempt, publishes Failed, waits, and starts again until
    // stopped. Leaving the loop by any break leads to the Stopped state and the aborting of
    // background tasks.
    asio::awaitable<void> run() {
        executor_ = co_await asio::this_coro::executor;
        for (;;) {
            if (stopping()) break;
            // Cleared for each attempt, so that the tests after it speak of this attempt and not
            // of an earlier registration.
            registered_since_.reset();
            p_.state->set(RegistrationState{RegistrationState::Kind::Connecting, {}, {}});
            std::optional<Outcome> outcome;
            {
                using namespace asio::experimental::awaitable_operators;
                auto attempt = run_attempt();
                auto stop = wait_stop();
                // The first to finish cancels the other; index 1 means the stop signal won, during
                // the attempt here and during the wait below.
                auto first = co_await (std::move(attempt) || std::move(stop));
                if (first.index() == 1) break;
                outcome = std::move(std::get<0>(first));
            }
            // The stop may arrive just as the attempt ends by itself; without this check a Failed
            // state would be published on the way out.
            if (stopping()) break;
            const auto now = p_.clock->now();
            // Only a registration that held for 60 s counts as a recovery. One that drops sooner
            // keeps the grown back-off, so a server that accepts and then closes is not hammered
            // every two seconds.
            if (registered_since_ && now - *registered_since_ >= 60s) {
                backoff_ = 2s;
                failures_ = 0;
            }
            // A server that said it is going away cannot be reached until it is back: the user goes
            // on reading that, not a hint at their own internet connection, until it registers again.
            if (registered_since_) server_closing_ = false;
            if (outcome->message == kServerClosingText) server_closing_ = true;
            if (server_closing_ && rv_code_from_message(outcome->message).code == "rv_unreachable")
                outcome->message = std::string(kServerClosingText);
            const auto delay = retry_delay(backoff_, failures_, outcome->long_wait, p_.random());
            const auto seconds = std::chrono::duration<double>(delay).count();
            // The failure count is raised only after the wait, so the log adds one to name the
            // current failure, except at the maximum, where adding would wrap to 0.
            base::log_network_line(fmt::format("sunucu kaydı kurulamadı/düştü ({}): {}; {:.1f} sn sonra yeniden denenecek (art arda {}. "
                               "başarısızlık)",
                               p_.config.server, outcome->technical, seconds,
                               failures_ == UINT32_MAX ? failures_ : failures_ + 1));
            if (p_.last_problem) p_.last_problem->set(outcome->technical);
            p_.state->set(RegistrationState{RegistrationState::Kind::Failed, {}, outcome->message,
                                            self_hosted_server(p_.config)});
            {
                using namespace asio::experimental::awaitable_operators;
                auto sleep = p_.clock->sleep_for(delay);
                auto stop = wait_stop();
                auto first = co_await (std::move(sleep) || std::move(stop));
                if (first.index() == 1) break;
            }
            if (failures_ < UINT32_MAX) ++failures_;
            // Doubling runs 2, 4, 8, 16, 32, 60 s. With a random value of 0.5 the first four waits
            // are 1, 2, 4 and 16 s, as from the fourth on the wait centres on the full back-off.
            backoff_ = std::min<Duration>(backoff_ * 2, Duration(60s));
        }
        p_.state->set(RegistrationState{RegistrationState::Kind::Stopped, {}, {}});
        // Dropping the handles would leave the tasks running, so each is aborted explicitly.
        for (auto& t : punch_tasks_) t.abort();
        priming_.abort();
    }

private:
    // A closed cell counts as a stop too, so the loop ends even if its owner goes away without
    // setting true.
    bool stopping() const { return p_.stop->get() || p_.stop->closed(); }

    asio::awaitable<void> wait_stop() {
        auto is_set = [](bool v) { return v; };
        co_await p_.stop->wait_for(is_set);
    }

    // Has no successful end: it returns only once the connection is lost or refused, with the
    // reason. While it runs it publishes Registered and handles the server's events.
    asio::awaitable<Outcome> run_attempt() {
        auto connected = co_await connect_rendezvous(kRegistrationConnectTimeout, p_.endpoint, p_.client, p_.config, *p_.clock);
        if (!connected) co_return outcome_of(connected.error());
        auto session = std::move(*connected);  // closed ("bitti") whenever this attempt ends

        const auto local = announced_addresses(p_.local_addr, session->server_addr(), executor_);
        const RvRequest announce = Register{kRvProtocolVersion, local};
        if (auto sent = co_await send_rv_request(*session, announce); !sent) {
            co_return outcome_of(sent.error());
        }
        // The first event must come within 10 s and answer the Register; anything other than
        // Registered or RegisterFailed ends the attempt as a bad answer.
        auto first = co_await next_rv_event(*session, 10s, *p_.clock);
        if (!first) co_return outcome_of(first.error());
        if (auto* failed = std::get_if<RegisterFailed>(&*first)) {
            // Every reason besides IdInUse and Version is reported as a full server.
            const auto kind = failed->reason == RegisterError::IdInUse   ? RvErrorKind::IdInUse
                              : failed->reason == RegisterError::Version ? RvErrorKind::Version
                                                                         : RvErrorKind::ServerFull;
            co_return outcome_of(rendezvous_error(kind));
        }
        auto* registered = std::get_if<Registered>(&*first);
        if (!registered) {
            co_return outcome_of(rendezvous_error(
                RvErrorKind::BadAnswer, fmt::format("kayıt isteğine beklenmeyen yanıt: {}", rv_event_name(*first))));
        }

        registered_since_ = p_.clock->now();
        if (p_.last_problem) p_.last_problem->set(std::nullopt);
        p_.state->set(RegistrationState{RegistrationState::Kind::Registered, registered->observed_addr, {}});

        // The first tick is immediate; it only starts the silence clock and the first Ping.
        auto last_message_at = p_.clock->now();
        // Starts from the present count, so only frames that arrive after registration cause a
        // warning.
        std::uint64_t seen_undecodable = session->undecodable_frames();
        auto next_tick = p_.clock->now();
        for (;;) {
            using namespace asio::experimental::awaitable_operators;
            auto tick = p_.clock->sleep_until(next_tick);
            auto receive = session->receive();
            // Both waits are built anew in each round and the loser is cancelled. next_tick is a
            // fixed instant, so a stream of incoming messages does not push the Ping back.
            auto woke = co_await (std::move(tick) || std::move(receive));
            if (woke.index() == 0) {
                next_tick = p_.clock->now() + 15s;
                // Warns at a tick only when the count has grown since the last one, so a burst of
                // unreadable frames gives one line with the running total.
                if (const auto n = session->undecodable_frames(); n != seen_undecodable) {
                    seen_undecodable = n;
                    const auto text = fmt::format(
                        "kayıtlı, ama sunucudan {} anlaşılmayan mesaj geldi (sunucu daha yeni bir sürüm olabilir); "
                        "bağlantı istekleri kaçırılmış olabilir",
                        n);
                    base::log_network_line(text);
                    if (p_.last_problem) p_.last_problem->set(text);
                }
                const auto silent = p_.clock->now() - last_message_at;
                // Silence is checked only at ticks, so the loss shows at the first tick past 40 s.
                // With ticks every 15 s and a last message at second 6, the tick at 45 sees 39 s
                // and passes; the one at 60 sees 54 s and ends the attempt.
                if (silent > 40s) {
                    co_return outcome_of(rendezvous_error(
                        RvErrorKind::Unreachable,
                        fmt::format("sunucudan {} sn'dir mesaj gelmiyor",
                                    std::chrono::duration_cast<std::chrono::seconds>(silent).count())));
                }
                const RvRequest ping = Ping{};
                if (auto sent = co_await send_rv_request(*session, ping); !sent) {
                    // A failed send often means the connection has closed. The close reason tells
                    // the user more than the send error, so it gets half a second to arrive before
                    // the send error is used.
                    auto reason = co_await close_reason_within(*session, 500ms);
                    if (reason) co_return outcome_of(rv_close_text(reason));
                    co_return outcome_of(sent.error());
                }
                continue;
            }
            auto item = std::get<1>(std::move(woke));
            // Skipped before last_message_at is renewed: unreadable items do not count as a sign
            // of life.
            if (item.kind == RvItem::Kind::Unreadable) continue;
            if (item.kind == RvItem::Kind::Ended) {
                auto reason = co_await close_reason_within(*session, 500ms);
                co_return outcome_of(rv_close_text(reason));
            }
            last_message_at = p_.clock->now();
            on_event(*item.event, session->server_addr());
        }
    }

    // Returns a reason that is already known at once; otherwise waits for the connection to close,
    // up to the limit. The result may be empty, which callers must allow for.
    asio::awaitable<std::optional<net::quic::CloseReason>> close_reason_within(RvSession& session, Duration limit) {
        if (auto r = session.connection()->close_reason()) co_return r;
        auto op = session.connection()->closed();
        auto r = co_await base::until_deadline(*p_.clock, p_.clock->now() + limit, std::move(op));
        co_return r;
    }

    // Acts on the three events that matter once registered and ignores the rest. A Pong
    // republishes the state only when the observed address has changed, for instance after a
    // translator mapped a new port.
    void on_event(const RvEvent& event, const SocketAddress& server) {
        if (const auto* incoming = std::get_if<Incoming>(&event)) {
            punch_toward(unmapped(incoming->viewer_addr));
        } else if (const auto* grant = std::get_if<RelayGrant>(&event)) {
            prime(*grant, server);
        } else if (const auto* pong = std::get_if<Pong>(&event)) {
            const RegistrationState now{RegistrationState::Kind::Registered, pong->observed_addr, {}};
            const auto current = p_.state->get();
            // Same address, family, port (and scope for IPv6): nothing changes, nobody wakes.
            if (!(current == now)) p_.state->set(now);
        }
    }

    void punch_toward(const SocketAddress& target) {
        if (refused_target(target)) {
            base::log_network_line(fmt::format("sunucu geçersiz bir viewer adresi bildirdi ({}); delik açılmadı", base::host_port_text(target)));
            return;
        }
        // Finished tasks are cleared out first, so the limit of 8 counts only punching still under
        // way. A ninth viewer at the same moment is skipped, not queued.
        std::erase_if(punch_tasks_, [](const BackgroundTask& t) { return t.finished(); });
        if (punch_tasks_.size() < 8) {
            punch_tasks_.push_back(punch_holes(executor_, p_.endpoint, target, p_.clock));
            return;
        }
        if (punch_skipped_ < UINT32_MAX) ++punch_skipped_;
        const auto now = p_.clock->now();
        // At most one warning in 10 s, while the total in it includes the skips that went
        // unlogged.
        if (!last_skip_warning_ || now - *last_skip_warning_ >= 10s) {
            base::log_network_line(fmt::format("aynı anda çok fazla bağlantı isteği: delik açma atlandı (son: {}, toplam atlanan: {}); bu "
                               "viewer aktarıcıya düşebilir",
                               base::host_port_text(target), punch_skipped_));
            last_skip_warning_ = now;
        }
    }

    void prime(const RelayGrant& grant, const SocketAddress& server) {
        if (grant.relay_port == 0) {
            base::log_network_line(fmt::format("sunucu geçersiz aktarıcı izni yolladı (port 0, oturum {:016x}); yok sayıldı",
                               grant.session_id));
            return;
        }
        // A grant names only a port: the relay is addressed at the server's own IP, with any IPv6
        // scope id cleared.
        auto ip = server.address();
        if (ip.is_v6()) {
            auto v6 = ip.to_v6();
            v6.scope_id(0);
            ip = v6;
        }
        const SocketAddress relay(ip, grant.relay_port);
        // The callback learns the relay's address before priming toward it is started.
        if (p_.on_relay) p_.on_relay(relay);
        auto task = prime_relay_path(executor_, p_.endpoint, relay, grant.token, 10s, p_.relay_arrivals, p_.clock);
        // Only the latest grant is primed; the previous task is aborted, since replacing its
        // handle would not end it.
        priming_.abort();
        priming_ = std::move(task);
    }

    RegistrationParams p_;
    asio::any_io_executor executor_;
    Duration backoff_ = 2s;
    std::uint32_t failures_ = 0;
    std::optional<Instant> registered_since_;
    bool server_closing_ = false;  // the server said it is going away and has not taken us back since
    std::vector<BackgroundTask> punch_tasks_;
    std::uint32_t punch_skipped_ = 0;
    std::optional<Instant> last_skip_warning_;
    BackgroundTask priming_;
};

}  // namespace

// Maps r in [0, 1) to a wait. A long wait runs from 48 to just under 72 s. Early failures scale
// the whole back-off: 2 s with r = 0.01 gives 20 ms, which the floor raises to 100 ms. Spreading
// the waits keeps hosts that lost the same server from returning together.
Duration retry_delay(Duration backoff, std::uint32_t failures, bool long_wait, double r) {
    using Secs = std::chrono::duration<double>;
    Secs delay;
    if (long_wait) {
        delay = Secs(60.0 * (0.8 + 0.4 * r));
    } else if (failures < 3) {
        delay = Secs(std::chrono::duration_cast<Secs>(backoff).count() * r);
    } else {
        delay = Secs(std::chrono::duration_cast<Secs>(backoff).count() * (0.8 + 0.4 * r));
    }
    const auto out = std::chrono::duration_cast<Duration>(delay);
    return std::max<Duration>(out, Duration(100ms));
}

// The object lives in this coroutine's frame, so it stays valid for as long as run is suspended.
asio::awaitable<void> run_registration(RegistrationParams params) {
    Registration r(std::move(params));
    co_await r.run();
}

}  // namespace ryn::rendezvous
