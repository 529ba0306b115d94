#include "viewer/connect/connect_flow.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sodium.h>

#include "net/framing/framing.hpp"
#include "wire/text_clean.hpp"
#include "viewer/connect/hello.hpp"
#include "viewer/session/session.hpp"
#include "wire/close_codes.hpp"

namespace ryn::viewer {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using protocol::TransportError;
using protocol::TransportErrorKind;

void audit_failure(ViewerState& state, std::string karsi, std::string detay) {
    state.host.audit_insert(AuditRow{"baglanti_hata", "viewer", std::move(karsi), std::nullopt, std::move(detay)});
}

void wipe_bytes(std::vector<std::uint8_t>& bytes) {
    bytes.resize(bytes.capacity());
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    bytes.clear();
}

std::optional<std::string> text_of(const std::optional<protect::SecretBytes>& code) {
    if (!code) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(code->data()), code->size());
}

// The settings snapshot an attempt needs, taken under the settings lock.
std::vector<KnownHost> known_hosts_copy(ViewerState& state) {
    auto& s = state.host.settings();
    std::lock_guard lock(s.settings_mutex());
    return s.settings().known_hosts;
}

// Waits for `work` (spawned on its own) or the deadline; nothing when the deadline came first.
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> work, std::chrono::nanoseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    using Ch = asio::experimental::concurrent_channel<void(asio::error_code, T)>;
    auto ch = std::make_shared<Ch>(ex, 1);
    asio::co_spawn(
        ex,
        [ch, work = std::move(work)]() mutable -> asio::awaitable<void> {
            T value = co_await std::move(work);
            ch->try_send(asio::error_code{}, std::move(value));
        },
        asio::detached);
    asio::steady_timer timer(ex, std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
    auto r = co_await (ch->async_receive(kTuple) || timer.async_wait(kTuple));
    if (r.index() == 1) co_return std::nullopt;
    auto [ec, value] = std::get<0>(std::move(r));
    if (ec) co_return std::nullopt;
    co_return std::move(value);
}

struct ReplyRead {
    Result<std::vector<std::uint8_t>, TransportError> payload = Err{TransportError::closed("")};
};

asio::awaitable<ReplyRead> read_first_frame(std::shared_ptr<quic::RecvStream> recv) {
    ReplyRead out;
    out.payload = co_await framing::read_frame(*recv, kMaxControlPayload);
    co_return out;
}

std::string route_label_for_close(bool via_internet, ConnectRoute route) {
    if (!via_internet) return "";
    switch (route) {
        case ConnectRoute::relay: return "internet üzerinden · aktarıcı ile · ";
        case ConnectRoute::local: return "cihaz numarasıyla · aynı yerel ağ · ";
        case ConnectRoute::direct: break;
    }
    return "internet üzerinden · doğrudan · ";
}

asio::awaitable<Result<SocketAddr, CommandError>> resolve_host_name(ViewerState& state, const TargetHostName& name,
                                                                   const std::string& target_text) {
    emit_connect_progress(state.host.events(), ConnectStep::resolving);
    auto ex = co_await asio::this_coro::executor;
    auto resolver = std::make_shared<asio::ip::udp::resolver>(ex);
    auto lookup = [resolver, host = name.host, port = name.port]() -> asio::awaitable<std::vector<SocketAddr>> {
        const std::string service = std::to_string(port);
        auto [ec, results] = co_await resolver->async_resolve(host, service, kTuple);
        std::vector<SocketAddr> out;
        if (ec) co_return out;
        std::size_t seen = 0;
        for (const auto& entry : results) {
            if (++seen > 16) break;
            auto ep = entry.endpoint();
            asio::ip::address ip = ep.address();
            if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
            if (ep.port() == 0 || ip.is_unspecified() || ip.is_multicast()) continue;
            if (ip.is_v6()) ip = asio::ip::address_v6(ip.to_v6().to_bytes());
            out.push_back(SocketAddr{ip, ep.port()});
        }
        co_return out;
    };
    auto lookup_task = lookup();
    auto found = co_await with_deadline(std::move(lookup_task), state.resolve_timeout);
    if (!found || found->empty()) {
        if (!found) resolver->cancel();
        std::string message = "\"" + name.host +
                              "\" adlı bilgisayar bulunamadı. Adı doğru yazdığınızı kontrol edin ya da bilgisayarın "
                              "ağ adresini (ör. 192.168.1.20) yazın.";
        audit_failure(state, target_text, message);
        co_return Err{new_command_error("name_not_found", message)};
    }
    for (const auto& a : *found)
        if (a.ip.is_v4()) co_return a;
    co_return found->front();
}

}  // namespace

// ---- access code ---------------------------------------------------------------------------------

std::optional<std::string> trim_access_code(const std::optional<std::string>& code) {
    if (!code) return std::nullopt;
    auto t = trim_unicode_whitespace(*code);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<CommandError> check_access_code_format(const Status<identity::PinError>& check) {
    if (check) return std::nullopt;
    return new_command_error("invalid_pin", std::string(kInvalidPinText));
}

// ---- identity ------------------------------------------------------------------------------------

CommandError check_host_identity(ViewerState& state, const std::optional<KnownHost>& matched,
                                 const identity::PeerIdentity& presented, const std::optional<SocketAddr>& addr) {
    auto found = find_known_host(known_hosts_copy(state), matched, presented);
    if (found.kind == KnownHostCheck::Kind::key_changed) {
        state.host.audit_insert(AuditRow{"kimlik_degisti", "viewer", presented.device_id, presented.fingerprint_display,
                                         identity_changed_detail(addr)});
        return identity_error("host_key_changed", std::string(kHostKeyChangedText),
                              identity_prompt_details(presented, addr, found.entry));
    }
    auto details = identity_prompt_details(presented, addr, std::nullopt);
    details.device_id_shared_with_known_host = found.device_id_shared;
    return identity_error("unknown_host", std::string(kUnknownHostText), std::move(details));
}

void record_viewer_connected(ViewerState& state, const ViewerSessionInfo& info, ConnectRoute route) {
    state.host.audit_insert(AuditRow{"baglanti_kuruldu", "viewer", info.host_device_id, info.host_fingerprint_display,
                                     connected_route_description(info.via_internet, route, info.addr) + " (" +
                                         info.host_name + ")"});
    std::optional<std::string> name;
    if (!info.host_name.empty()) name = info.host_name;
    auto& s = state.host.settings();
    std::lock_guard lock(s.settings_mutex());
    const identity::Settings before = s.settings();
    auto& hosts = s.settings().known_hosts;
    if (!info.via_internet || route == ConnectRoute::local) {
        update_known_host(hosts, info.host_fingerprint_hex, info.addr, name);
    } else if (auto fp = identity::parse_fingerprint_hex(trim_unicode_whitespace(info.host_fingerprint_hex))) {
        const std::string text = identity::encode_hex_lower(*fp);
        std::string last;
        std::optional<std::string> keep_name = name;
        for (const auto& h : hosts) {
            if (h.fingerprint_hex == text) {
                last = h.last_addr;
                if (!keep_name) keep_name = h.host_name;
                break;
            }
        }
        update_known_host(hosts, text, last, keep_name);
    }
    auto saved = s.save_settings(s.settings());
    if (!saved) {
        s.settings() = before;
        s.log_line("uygulama.log", "ayarlar kaydedilemedi: " + saved.error());
    }
}

// ---- the direct route ------------------------------------------------------------------------------

asio::awaitable<Result<RouteResult, CommandError>> connect_direct(ViewerState& state, SocketAddr addr,
                                                                  std::string target_text,
                                                                  std::optional<Fingerprint> accepted) {
    const std::string addr_text = format_socket_addr(addr);
    std::optional<KnownHost> matched;
    std::optional<Fingerprint> expected;
    {
        auto& s = state.host.settings();
        std::lock_guard lock(s.settings_mutex());
        for (const auto& h : s.settings().known_hosts) {
            if (h.last_addr == addr_text) {
                matched = h;
                expected = identity::parse_fingerprint_hex(h.fingerprint_hex);
                break;
            }
        }
    }
    std::optional<std::string> viewer_name;
    if (auto n = state.host.viewer_name(); !n.empty()) viewer_name = std::move(n);
    if (accepted) expected = accepted;

    emit_connect_progress(state.host.events(), ConnectStep::connecting);
    ConnectOptions opts;
    opts.viewer_name = viewer_name;
    opts.handshake_timeout = state.handshake_timeout;
    opts.answer_timeout = state.answer_timeout;
    opts.addr = addr;
    opts.features = 1;
    opts.expected_fingerprint = expected;
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await open_viewer_endpoint(std::move(opts), state.host.device_identity(), ex);

    if (first) {
        ConnectedHost host = std::move(*first);
        if (!host.pinned) {
            auto found = find_known_host(known_hosts_copy(state), matched, host.peer);
            if (found.kind == KnownHostCheck::Kind::trusted) {
                host.known = true;
            } else {
                host.connection->close(protocol::close_code::kAbandoned, protocol::close_reason::kCancelled);
                const identity::PeerIdentity peer = host.peer;
                host = ConnectedHost{};
                if (found.kind == KnownHostCheck::Kind::key_changed) {
                    state.host.audit_insert(AuditRow{"kimlik_degisti", "viewer", peer.device_id, peer.fingerprint_display,
                                                     identity_changed_detail(addr)});
                    co_return Err{identity_error("host_key_changed", std::string(kHostKeyChangedText),
                                                 identity_prompt_details(peer, addr, found.entry))};
                }
                auto details = identity_prompt_details(peer, addr, std::nullopt);
                details.device_id_shared_with_known_host = found.device_id_shared;
                co_return Err{identity_error("unknown_host", std::string(kUnknownHostText), std::move(details))};
            }
        }
        co_return RouteResult{std::move(host), addr, false};
    }

    const TransportError& error = first.error();
    if (error.kind() == TransportErrorKind::HostKeyMismatch) {
        std::optional<identity::PeerIdentity> presented;
        if (auto text = error.fingerprint())
            if (auto fp = identity::parse_fingerprint_hex(*text)) presented = identity::PeerIdentity::from_fingerprint(*fp);
        if (!presented) {
            ConnectOptions learn;
            learn.handshake_timeout = state.learn_key_timeout;
            learn.answer_timeout = state.answer_timeout;
            learn.addr = addr;
            learn.features = 1;
            auto second = co_await open_viewer_endpoint(std::move(learn), state.host.device_identity(), ex);
            if (!second) {
                audit_failure(state, addr_text, "kimlik kayıtlı olandan farklı");
                co_return Err{viewer_error_to_command_error(TransportError::host_key_mismatch())};
            }
            presented = second->peer;
            second->connection->close(protocol::close_code::kAbandoned, protocol::close_reason::kCancelled);
        }
        co_return Err{check_host_identity(state, matched, *presented, addr)};
    }
    audit_failure(state, target_text, viewer_error_text(error));
    co_return Err{viewer_error_to_command_error(error)};
}

// ---- the connect flow ----------------------------------------------------------------------------

asio::awaitable<Result<ViewerSessionInfo, CommandError>> connect_viewer(ViewerState& state, std::string target,
                                                                        std::optional<std::string> pin_code,
                                                                        std::optional<std::string> accept_fingerprint) {
    // 1-3. input
    auto parsed = parse_connect_target(target);
    if (!parsed) co_return Err{std::move(parsed).error()};
    std::optional<Fingerprint> accepted;
    if (accept_fingerprint) {
        auto t = trim_unicode_whitespace(*accept_fingerprint);
        if (!t.empty()) {
            accepted = identity::parse_fingerprint_hex(t);
            if (!accepted)
                co_return Err{new_command_error("invalid",
                                                "Onaylanan kimlik bilgisi anlaşılamadı. Bağlantıyı yeniden deneyin.")};
        }
    }
    auto access_code = trim_access_code(pin_code);
    if (pin_code) wipe_text(*pin_code);
    if (access_code) {
        if (auto bad = check_access_code_format(identity::check_pin_format(*access_code))) {
            wipe_text(*access_code);
            co_return Err{std::move(*bad)};
        }
    }
    protect::SecretBytes code_bytes;
    const bool has_code = access_code.has_value();
    if (access_code) {
        code_bytes = protect::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(access_code->data()), access_code->size()));
        wipe_text(*access_code);
    }

    // 4. the older connection
    close_active_viewer(state);

    // 5-7. the route
    Result<RouteResult, CommandError> routed = Err{new_command_error("internal", "")};
    if (auto* a = std::get_if<TargetAddress>(&*parsed)) {
        routed = co_await connect_direct(state, a->addr, target, accepted);
    } else if (auto* d = std::get_if<TargetDeviceNumber>(&*parsed)) {
        // Reaching a host by its number needs the rendezvous service, which this build lacks.
        std::string message =
            "İnternet bağlantısı henüz yapılandırılmadı. Karşı bilgisayarın ağ adresini (ör. 192.168.1.20) yazarak "
            "bağlanın.";
        audit_failure(state, d->digits, message);
        co_return Err{new_command_error("rv_not_configured", message)};
    } else {
        auto resolved = co_await resolve_host_name(state, std::get<TargetHostName>(*parsed), target);
        if (!resolved) co_return Err{std::move(resolved).error()};
        routed = co_await connect_direct(state, *resolved, target, accepted);
    }
    if (!routed) co_return Err{std::move(routed).error()};
    RouteResult route = std::move(*routed);

    // 8. the access code moves into the host record
    if (has_code) route.host.access_code = std::move(code_bytes);

    // 9-10.
    auto connection = route.host.connection;
    {
        std::lock_guard lock(state.pending_mutex);
        state.pending = connection;
    }
    emit_connect_progress(state.host.events(), ConnectStep::waiting_approval);

    const identity::PeerIdentity peer = route.host.peer;
    auto fail = [&](TransportError error) -> Result<ViewerSessionInfo, CommandError> {
        audit_failure(state, peer.device_id, viewer_error_text(error));
        return Err{viewer_error_to_command_error(error)};
    };

    // 11. an access code goes only to a host whose key was fixed or is known
    if (route.host.access_code && !route.host.pinned && !route.host.known) {
        connection->close(protocol::close_code::kAbandoned, protocol::close_reason::kIdentityUnconfirmed);
        co_return fail(TransportError::identity_unconfirmed());
    }

    // 12. the control stream
    auto bi = co_await connection->open_bi();
    if (!bi) co_return fail(close_reason_error(*connection, TransportError::connect("kontrol kanalı açılamadı: " +
                                                                                   bi.error().describe())));
    quic::SendStream control_send = std::move(bi->send);
    auto control_recv = std::make_shared<quic::RecvStream>(std::move(bi->recv));

    // 13. Hello
    {
        auto frame = encode_hello(route.host.viewer_name ? protocol::sanitize_peer_name(*route.host.viewer_name)
                                                         : std::nullopt,
                                  text_of(route.host.access_code), route.host.features);
        route.host.access_code.reset();
        if (!frame) co_return fail(std::move(frame).error());
        auto st = co_await framing::send_frame_bytes(control_send, *frame);
        wipe_bytes(*frame);
        if (!st) co_return fail(close_reason_error(*connection, std::move(st).error()));
    }

    // 14. the first reply, within the answer deadline
    auto read_task = read_first_frame(control_recv);
    auto reply = co_await with_deadline(std::move(read_task), route.host.answer_timeout);
    if (!reply) {
        connection->close(protocol::close_code::kAbandoned, protocol::close_reason::kAnswerTimeout);
        co_return fail(TransportError::timeout("Karşı bilgisayardan yanıt gelmiyor."));
    }
    if (!reply->payload) co_return fail(close_reason_error(*connection, std::move(reply->payload).error()));

    // 15-16.
    auto decoded = decode_first_reply(*reply->payload);
    if (!decoded)
        co_return fail(close_reason_error(*connection, TransportError::protocol("CBOR çözümlenemedi: " + decoded.error())));
    AcceptedHello ack;
    if (auto* denied = std::get_if<FirstReplyDenied>(&*decoded)) {
        connection->close(protocol::close_code::kRefusalRead, protocol::close_reason::kRefusalRead);
        auto text = protocol::sanitize_display_text(denied->reason, 200);
        if (text.empty()) text = default_refusal_text();
        co_return fail(TransportError::denied(protocol::deny_kind_from_code(denied->code), text));
    }
    if (auto* other = std::get_if<FirstReplyOther>(&*decoded)) {
        connection->close(protocol::close_code::kProtocolError, protocol::close_reason::kUnexpectedMessage);
        co_return fail(TransportError::protocol("HelloAck bekleniyordu, gelen: " + other->debug));
    }
    auto& hello_ack = std::get<FirstReplyAck>(*decoded);
    ack.version = hello_ack.version;
    ack.host_name = protocol::sanitize_peer_name(hello_ack.host_name).value_or("");
    if (hello_ack.video && hello_ack.video->width >= 1 && hello_ack.video->width <= 16384 &&
        hello_ack.video->height >= 1 && hello_ack.video->height <= 16384 && hello_ack.video->fps != 0)
        ack.video = hello_ack.video;
    ack.features = hello_ack.features & route.host.features;

    // 17. the session
    SessionOptions so;
    so.clock = state.clock;
    so.profile_folder = state.profile_folder;
    so.decode = decode_host_message;
    auto ex = co_await asio::this_coro::executor;
    auto session = start_viewer_session(ex, peer, ack, route.host.route, connection, route.host.endpoint,
                                        std::move(control_send), std::move(*control_recv), std::move(so));
    route.host.connection.reset();
    route.host.endpoint.reset();

    // 18-20.
    {
        std::lock_guard lock(state.pending_mutex);
        state.pending.reset();
    }
    const std::uint64_t session_id = state.session_counter.fetch_add(1);
    ViewerSessionInfo info;
    info.video = ack.video;
    info.host_name = ack.host_name;
    info.host_device_id = peer.device_id;
    info.host_fingerprint_display = peer.fingerprint_display;
    info.host_fingerprint_hex = peer.fingerprint_hex;
    info.addr = format_socket_addr(route.reached_addr);
    info.route = std::string(route_label(route.host.route));
    info.session_id = session_id;
    info.via_internet = route.via_internet;
    info.remote_cursor = (ack.features & 1u) != 0;

    // 21. record (blocking work, waited for; its outcome does not decide the connect)
    const ConnectRoute host_route = route.host.route;
    std::function<void()> record = [&state, info, host_route] { record_viewer_connected(state, info, host_route); };
    co_await state.host.run_blocking(std::move(record));

    // 22-23.
    if (auto dl = state.host.downloads_folder()) {
        std::lock_guard lock(session->files->folder_mutex);
        session->files->download_folder = *dl;
    }
    auto shapes = std::make_shared<CursorShapeCache>();

    // 24. the application tasks
    const auto started = state.clock.now();
    asio::co_spawn(ex,
                   watch_viewer_closed(state, peer.device_id, peer.fingerprint_display, started, session->state,
                                       route_label_for_close(info.via_internet, host_route), session_id),
                   asio::detached);
    auto stats = std::make_shared<HostStatsSlot>();
    asio::co_spawn(ex, forward_video_stats(state, session, stats, session_id), asio::detached);
    asio::co_spawn(ex, forward_session_events(state, session, stats, shapes, session_id), asio::detached);
    asio::co_spawn(ex, forward_cursor_positions(state, session, session->cursor, session_id), asio::detached);
    asio::co_spawn(ex, forward_file_events(state, peer.device_id, session), asio::detached);

    // 25. publish
    std::optional<ViewerConnection> replaced;
    {
        std::lock_guard lock(state.slot_mutex);
        replaced = std::move(state.slot);
        state.slot = ViewerConnection{info, session, shapes, session_id};
    }
    replaced.reset();

    // 26. still open?
    auto now_state = session->state.borrow();
    if (now_state.kind == ViewerSessionState::Kind::open) {
        (void)emit_viewer_state(state.host.events(), ViewerStateEvent{"connected", std::nullopt, session_id, info.route});
        co_return info;
    }
    std::optional<ViewerConnection> taken;
    {
        std::lock_guard lock(state.slot_mutex);
        if (state.slot && state.slot->session_id == session_id) {
            taken = std::move(state.slot);
            state.slot.reset();
        }
    }
    taken.reset();
    co_return Err{new_command_error("closed", now_state.text)};
}

// ---- commands ------------------------------------------------------------------------------------

asio::awaitable<Result<std::string, CommandError>> viewer_connect(ViewerState& state, std::string target,
                                                                  std::optional<std::string> pin_code,
                                                                  std::optional<std::string> accept_fingerprint) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
    auto cancel = std::make_shared<Signal>(ex, 1);
    bool busy = false;
    {
        std::lock_guard lock(state.attempt_mutex);
        busy = state.attempt_running;
        if (!busy) {
            state.attempt_running = true;
            state.cancel_attempt = [cancel] { cancel->try_send(asio::error_code{}, true); };
        }
    }
    if (busy)
        co_return Err{new_command_error("busy", "Zaten bir bağlantı denemesi sürüyor. Bitmesini bekleyin ya da iptal edin.")};
    auto attempt = connect_viewer(state, std::move(target), std::move(pin_code), std::move(accept_fingerprint));
    auto cancelled = cancel->async_receive(kTuple);
    auto r = co_await (std::move(attempt) || std::move(cancelled));
    {
        std::lock_guard lock(state.pending_mutex);
        state.pending.reset();
    }
    {
        std::lock_guard lock(state.attempt_mutex);
        state.attempt_running = false;
        state.cancel_attempt = nullptr;
    }
    if (r.index() == 1) co_return Err{new_command_error("cancelled", "Bağlantı iptal edildi.")};
    auto result = std::get<0>(std::move(r));
    if (!result) co_return Err{std::move(result).error()};
    co_return write_viewer_session_info_json(*result);
}

bool viewer_cancel_connect(ViewerState& state) {
    std::function<void()> cancel;
    {
        std::lock_guard lock(state.attempt_mutex);
        if (!state.attempt_running) return false;
        cancel = state.cancel_attempt;
    }
    quic::ConnectionPtr pending;
    {
        std::lock_guard lock(state.pending_mutex);
        pending = std::move(state.pending);
        state.pending.reset();
    }
    if (pending) pending->close(protocol::close_code::kAbandoned, protocol::close_reason::kCancelled);
    if (cancel) cancel();
    return true;
}

bool viewer_disconnect(ViewerState& state) { return close_active_viewer(state); }

namespace {

std::shared_ptr<ViewerSession> current_session(ViewerState& state) {
    std::lock_guard lock(state.slot_mutex);
    if (!state.slot) return nullptr;
    return state.slot->session;
}

CommandError not_connected() { return new_command_error("not_connected", "Açık bir bağlantı yok."); }

}  // namespace

asio::awaitable<Status<CommandError>> send_input_batch(ViewerState& state, std::vector<protocol::InputEvent> events) {
    auto session = current_session(state);
    if (!session) co_return Err{not_connected()};
    protocol::ViewerControl message = protocol::InputBatch{std::move(events)};
    auto st = co_await send_viewer_control(*session, std::move(message));
    if (!st) co_return Err{viewer_error_to_command_error(st.error())};
    co_return ok;
}

asio::awaitable<Status<CommandError>> viewer_request_keyframe(ViewerState& state) {
    auto session = current_session(state);
    if (!session) co_return Err{not_connected()};
    ControlFrame frame = request_keyframe_frame();
    if (!co_await send_encoded_control(*session, std::move(frame)))
        co_return Err{viewer_error_to_command_error(control_channel_closed())};
    co_return ok;
}

std::vector<std::uint8_t> viewer_poll_video(ViewerState& state) {
    auto session = current_session(state);
    if (!session) return encode_video_poll_reply({});
    return encode_video_poll_reply(poll_video_frames(*session->frames));
}

}  // namespace ryn::viewer
