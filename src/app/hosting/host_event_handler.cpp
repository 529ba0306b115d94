/*
 * Turns the events of a hosting run into audit rows, front end notices, shared hosting state and
 * video targets. One loop takes events from the queue and passes them to a handler by type; the
 * handlers share the records of the pending consent and the current session, so a later event can
 * be tied to an earlier one. File operations are summed per peer, kind and outcome, and the
 * earliest unwritten sum limits how long the loop waits. When the loop ends, the open sums are
 * written first and then the end of a session still running.
 */
#include "app/hosting/host_event_handler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/host_port.hpp"
#include "app/hosting/capture_texts.hpp"
#include "app/hosting/consent_prompt.hpp"
#include "text/display_texts.hpp"
#include "wire/text_clean.hpp"
#include "rendezvous/failures.hpp"

namespace ryn::app::hosting {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kRelayText = "internet aktarıcısı üzerinden";
// File operations of one session, kind and outcome are summed over this long.
constexpr auto kFileSumWindow = 10s;
// Beyond this many sums at once, new ones share one (a session at a time is the rule).
constexpr std::size_t kMaxFileSums = 64;

const char* end_text(host::SessionEndReason reason) {
    switch (reason) {
    case host::SessionEndReason::viewer: return "Bağlanan kişi oturumu kapattı.";
    case host::SessionEndReason::host_user: return "Oturum bu bilgisayardan sonlandırıldı.";
    case host::SessionEndReason::stopped: return "Paylaşım durdurulduğu için oturum kapandı.";
    case host::SessionEndReason::blocked: return "Cihaz engellendiği için oturum kapatıldı.";
    case host::SessionEndReason::lost: return "Bağlantı koptu.";
    case host::SessionEndReason::bad_data: return "Karşı taraftan beklenmeyen veri geldiği için oturum kapatıldı.";
    case host::SessionEndReason::restarted: return "Paylaşım yeni ayarlarla yeniden başlatıldığı için oturum kapandı.";
    }
    return "Bağlantı koptu.";
}

const char* capture_state_name(media::source::CaptureState::Kind k) {
    using K = media::source::CaptureState::Kind;
    switch (k) {
    case K::Idle: return "idle";
    case K::Starting: return "starting";
    case K::Capturing: return "capturing";
    case K::NoSignal: return "no_signal";
    case K::Failed: return "failed";
    case K::Stopped: return "stopped";
    }
    return "idle";
}

}  // namespace

// A relayed viewer is described by the relay text alone and the address is left out. The name, if
// there is one, is marked as what the viewer itself reported.
std::string describe_route(const std::string& addr, const std::optional<std::string>& name, bool relayed) {
    std::string route = relayed ? kRelayText : addr;
    if (name) return fmt::format("{} · bildirdiği ad: {}", route, *name);
    return route;
}

HostEventHandler::HostEventHandler(std::shared_ptr<Hosting> hosting, HostEventLinks links)
    : hosting_(std::move(hosting)),
      links_(std::move(links)),
      refusal_rows_({60s, 20}, {3600s, 120}),
      pin_rows_({60s, 30}, {3600s, 240}),
      listing_rows_{60s, 30} {
    // The handlers call both clocks without a check, so empty ones are filled in here. The steady
    // clock measures windows; the wall clock only stamps session starts and yields 0 for a time
    // before the epoch.
    if (!links_.clock) links_.clock = [] { return Clock::now(); };
    if (!links_.unix_millis) {
        links_.unix_millis = [] {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
            return ms < 0 ? std::int64_t{0} : static_cast<std::int64_t>(ms);
        };
    }
}

void HostEventHandler::audit(const std::string& tip, std::optional<std::string> karsi,
                             std::optional<std::string> parmak_izi, std::optional<std::string> detay) {
    audit::audit_insert(hosting_->audit(), audit::AuditRowInput{tip, "host", std::move(karsi), std::move(parmak_izi), std::move(detay)});
}

// Writes one row for the events a limiter held back. It does not pass through a limiter itself,
// and a count of 0 writes nothing.
void HostEventHandler::summary(std::uint32_t count) {
    if (count == 0) return;
    audit("kayit_ozet", std::nullopt, std::nullopt,
          fmt::format("Çok sık yinelenen {} benzer olay tek tek yazılmadı.", count));
}

// Returns a copy taken under the settings lock, so the caller can use it after the lock is gone.
settings::VideoQuality HostEventHandler::quality() {
    std::lock_guard lock(hosting_->settings().mutex());
    return hosting_->settings().settings().quality;
}

// Runs until the queue yields no more events, the enabled flag is off or a Finish event arrives.
// An exception also ends the loop, but the closing steps still run, and the failure is reported
// once, after them.
void HostEventHandler::run(HostingEventQueue& queue) {
    bool faulted = false;
    try {
        for (;;) {
            std::optional<HostingEvent> event;
            // With operations waiting in a sum, the wait ends when its window does, even if no
            // event comes. A timeout writes the sums that are due and computes the next wait; a
            // closed queue falls through to the break below.
            if (const auto due = next_file_sum_due()) {
                event = queue.pop_for(*due - links_.clock());
                if (!event && !queue.closed()) {
                    report_file_sums(links_.clock(), false);
                    continue;
                }
            } else {
                event = queue.pop();
            }
            if (!event) break;
            // Checked after the event is taken, so one popped after the flag was turned off is
            // dropped unhandled.
            if (!links_.events_enabled->load()) break;
            if (std::holds_alternative<HostingEvent::Finish>(event->what)) break;
            apply(*event);
        }
    } catch (...) {
        faulted = true;
    }
    try {
        // Must come before the session record is cleared: the file rows take the peer's device id
        // and fingerprint from it.
        report_file_sums(links_.clock(), true);
        if (session_) {
            // Moved out and cleared first, so the handler no longer holds a session even if a step
            // below throws.
            SessionRecord s = std::move(*session_);
            session_.reset();
            if (links_.notify_input_session_end) links_.notify_input_session_end();
            audit("oturum_bitti", s.peer.device_id, s.peer.fingerprint_display,
                  fmt::format("{} · {}", s.relayed ? std::string(kRelayText) : base::host_port_text(s.remote),
                              "Paylaşım durdurulduğu için oturum kapandı."));
        }
    } catch (...) {
        faulted = true;
    }
    if (faulted && links_.report_failure) links_.report_failure();
}

// Picks the handler by the type held in the event. Host events without a branch here are ignored.
void HostEventHandler::apply(const HostingEvent& event) {
    if (const auto* h = std::get_if<host::HostEvent>(&event.what)) {
        std::visit(
            [this](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, host::event::Refused>) on_refused(e);
                else if constexpr (std::is_same_v<T, host::event::ConsentRequested>) on_consent_requested(e);
                else if constexpr (std::is_same_v<T, host::event::ConsentClosed>) on_consent_closed(e);
                else if constexpr (std::is_same_v<T, host::event::SessionStarted>) on_session_started(e);
                else if constexpr (std::is_same_v<T, host::event::SessionEnded>) on_session_ended(e);
                else if constexpr (std::is_same_v<T, host::event::FileActivity>) on_files(e.activity, e.count);
            },
            h->what);
    } else if (const auto* c = std::get_if<media::source::CaptureState>(&event.what)) {
        on_capture(*c);
    } else if (const auto* r = std::get_if<rendezvous::RegistrationState>(&event.what)) {
        on_internet(*r);
    }
}

void HostEventHandler::on_refused(const host::event::Refused& e) {
    using namespace host::admission::refusal;
    const auto& reason = e.reason;
    // Denied and timed-out questions get their audit row when the consent closes, so a row here
    // would record them twice. Silent refusals leave neither a row nor a notice.
    if (std::holds_alternative<host::admission::refusal::ConsentDenied>(reason) || std::holds_alternative<host::admission::refusal::ConsentTimeout>(reason) ||
        std::holds_alternative<host::admission::refusal::Silent>(reason)) {
        return;
    }
    const bool pin = std::holds_alternative<host::admission::refusal::PinFailed>(reason) || std::holds_alternative<host::admission::refusal::PinLocked>(reason);
    // Warns once per handler, as nothing here clears the flag again. It stands ahead of the row
    // limiter, so the warning goes out even when the row of this attempt is held back.
    if (pin && !pin_escalation_reported_) {
        auto limiter = hosting_->limiter();
        if (limiter && limiter->status().level >= 2) {
            pin_escalation_reported_ = true;
            audit("pin_kilitlendi", std::nullopt, std::nullopt, "Erişim kodu ısrarla deneniyor; kod girişi kilitleri uzatıldı.");
            hosting_->emit_host_notice("pin_kilitlendi",
                                       "Erişim kodunuz ısrarla deneniyor. Ayarlar › Güvenlik bölümünden daha uzun bir kod belirleyin.",
                                       std::nullopt);
            hosting_->publish();
        }
    }
    const RowDecision d = (pin ? pin_rows_ : refusal_rows_).admit(links_.clock());
    // The summary of rows held back earlier is written before the current one, which keeps the
    // records in order. An event refused by the limiter ends here and gives no notice either.
    summary(d.carried);
    if (!d.write) return;

    std::string tip = "baglanti_reddedildi";
    std::string text;
    bool flood_with_peer = false;
    if (std::holds_alternative<host::admission::refusal::Version>(reason)) {
        text = "uygulama sürümü uyumsuz";
    } else if (const auto* b = std::get_if<host::admission::refusal::Busy>(&reason)) {
        text = b->pending ? "başka bir bağlantı isteği yanıt bekliyordu" : "başka biri bağlıydı";
    } else if (std::holds_alternative<host::admission::refusal::PinRequired>(reason)) {
        // The viewer's first attempt goes without the code and the code follows once asked for:
        // the row is a step of the connection, of its own kind, not a refused connection.
        tip = "erisim_kodu_istendi";
        text = "bağlanan kişiden erişim kodu istendi";
    } else if (const auto* f = std::get_if<host::admission::refusal::PinFailed>(&reason)) {
        tip = "pin_hatali";
        text = f->lockout ? "erişim kodu yanlış; yeni denemeler bir süreliğine kilitlendi" : "erişim kodu yanlış";
    } else if (const auto* l = std::get_if<host::admission::refusal::PinLocked>(&reason)) {
        tip = "pin_kilitlendi";
        text = l->lockout.global ? "çok fazla yanlış kod denendiği için kod girişi bir süreliğine kilitli"
                                 : "bu cihaz ya da adres yanlış kod denemeleri yüzünden kilitli";
    } else if (std::holds_alternative<host::admission::refusal::Cooldown>(reason)) {
        text = "az önce kabul edilmeyen cihaz hemen yeniden denedi";
    } else if (std::holds_alternative<host::admission::refusal::Malformed>(reason)) {
        text = "bağlantı isteği anlaşılamadı";
    } else if (std::holds_alternative<host::admission::refusal::TooMany>(reason)) {
        // This reason covers two cases: with a peer it is a flood from unknown devices, without
        // one too many requests at the same moment. The first gets its own notice below.
        flood_with_peer = e.peer.has_value();
        text = flood_with_peer ? "tanınmayan cihazlardan art arda çok fazla istek geldi; yenileri bir süre gösterilmeyecek"
                               : "aynı anda çok fazla bağlantı isteği geldi";
    } else {
        text = "cihaz engelli ya da izin listesinde değil";
    }
    // Repeated refusals of one source come summed.
    if (e.count > 1) text += fmt::format(" ({} kez)", e.count);
    const std::string addr = base::host_port_text(e.remote);
    // The other side is named by the best identity at hand: the device id if the peer is known,
    // else the relay text, else the address.
    const std::string karsi = e.peer ? e.peer->device_id : (e.relayed ? std::string(kRelayText) : addr);
    audit(tip, karsi, e.peer ? std::optional<std::string>(e.peer->fingerprint_display) : std::nullopt,
          fmt::format("{} · {}", describe_route(addr, e.viewer_name, e.relayed), text));
    // Being asked for the code is a normal step of connecting, so it is recorded but not shown to
    // the user as a refusal.
    if (std::holds_alternative<host::admission::refusal::PinRequired>(reason)) return;
    if (flood_with_peer) {
        hosting_->emit_host_notice(tip,
                                   "Tanınmayan cihazlardan art arda çok fazla bağlantı isteği geldi. Bir süre yeni istekler "
                                   "gösterilmeyecek; daha önce onayladığınız cihazlar bundan etkilenmez.",
                                   std::nullopt);
    } else {
        hosting_->emit_host_notice(tip, fmt::format("Bir bağlantı kabul edilmedi: {}.", text), karsi);
    }
}

void HostEventHandler::on_consent_requested(const host::event::ConsentRequested& e) {
    const std::string addr = base::host_port_text(e.remote);
    audit("onay_istegi", e.peer.device_id, e.peer.fingerprint_display, describe_route(addr, e.viewer_name, e.relayed));
    // Only one question is remembered, and a newer one replaces it. The request id is kept so that
    // the closing event can check that it belongs to this question.
    pending_ = PendingRecord{e.peer, addr, e.viewer_name, e.request_id, e.relayed};
}

void HostEventHandler::on_consent_closed(const host::event::ConsentClosed& e) {
    const std::uint64_t key = request_key(links_.generation, e.request_id);
    bool approved = false;
    bool cleared = false;
    hosting_->with_state([&](HostingState& s) {
        // The consent key equal to this request marks a question the user had approved. It is
        // consumed here, so the notice about a viewer who left after approval can appear only
        // once.
        if (s.consent_key == key) {
            s.consent_key.reset();
            approved = true;
        }
        if (s.pending_consent && s.pending_consent->request_id == key) {
            s.pending_consent.reset();
            cleared = true;
        }
    });
    // Published only when this event removed the pending question; if it was already gone, the
    // state shown has not changed here.
    if (cleared) hosting_->publish();
    if (e.outcome == host::ConsentOutcome::viewer_left && approved) {
        hosting_->emit_host_notice("onay_vazgecildi", "Onayladığınız bağlantı kurulamadı: karşı taraf bu arada ayrıldı.",
                                   std::nullopt);
    }
    hosting_->emit_consent_closed(key, consent_outcome_name(e.outcome));
    // Taken out whether or not it matches. If the id differs, the row is still written, but
    // without device, fingerprint and route, rather than with those of another request.
    std::optional<PendingRecord> p = std::move(pending_);
    pending_.reset();
    std::optional<std::string> karsi, parmak_izi, detay;
    if (p && p->request_id == e.request_id) {
        karsi = p->peer.device_id;
        parmak_izi = p->peer.fingerprint_display;
        detay = describe_route(p->addr, p->name, p->relayed);
    }
    const char* tip = "onay_iptal";
    switch (e.outcome) {
    case host::ConsentOutcome::approved: tip = "onaylandi"; break;
    case host::ConsentOutcome::denied: tip = "reddedildi"; break;
    case host::ConsentOutcome::timeout: tip = "onay_zaman_asimi"; break;
    case host::ConsentOutcome::viewer_left: tip = "onay_vazgecildi"; break;
    case host::ConsentOutcome::host_stopped: tip = "onay_iptal"; break;
    }
    audit(tip, karsi, parmak_izi, detay);
}

void HostEventHandler::on_session_started(const host::event::SessionStarted& e) {
    const std::string addr = base::host_port_text(e.remote);
    HostSession session{request_key(links_.generation, e.session_id), e.peer.device_id, e.peer.fingerprint_display,
                        e.peer.fingerprint_hex, e.remote, e.viewer_name, links_.unix_millis(), e.relayed};
    // The state gets the session before the settings are touched, so a failed save below does not
    // hide that a viewer is connected.
    hosting_->with_state([&](HostingState& s) { s.session = session; });
    audit("oturum_basladi", e.peer.device_id, e.peer.fingerprint_display, describe_route(addr, e.viewer_name, e.relayed));

    settings::VideoQuality q;
    {
        settings::SettingsStore& store = hosting_->settings();
        // Held from the lookup through the save, so no other holder of the mutex can change the
        // settings in between; the save function used is the one for callers that already have the
        // lock.
        std::lock_guard lock(store.mutex());
        settings::Settings& current = store.settings();
        q = current.quality;
        if (!viewer_is_known(current, e.peer.fingerprint)) {
            const settings::Settings kept = current;
            // The newest viewer goes to the front, so cutting the list to its limit drops the one
            // added longest ago.
            current.seen_viewers.insert(current.seen_viewers.begin(), e.peer.fingerprint);
            if (current.seen_viewers.size() > settings::kMaxSeenViewers) current.seen_viewers.resize(settings::kMaxSeenViewers);
            auto saved = store.save_locked(current, settings::SaveKind::Implicit);
            if (!saved) {
                // A failed save puts the earlier settings back, so memory does not claim a viewer
                // that was not stored. The session goes on regardless.
                current = kept;
                if (links_.log) links_.log(fmt::format("ayarlar kaydedilemedi: {}", saved.error()));
            }
        }
    }
    const ViewerRoute route = route_of(e.remote, e.relayed);
    // The targets depend on the quality read under the lock and on the viewer's route. The log
    // shows the bitrate divided by 1000, so 4000000 appears as 4000 kbit/s.
    const VideoTargets targets = session_video_targets(q, route);
    if (links_.set_video_targets) links_.set_video_targets(targets);
    if (links_.log) {
        links_.log(fmt::format("oturum görüntü ayarı: {} kbit/sn, {} kare/sn ({})", targets.bitrate / 1000, targets.fps,
                               route_name(route)));
    }
    hosting_->publish();
    hosting_->emit_host_notice("oturum_basladi",
                               e.relayed ? "Bu bilgisayara internet aktarıcısı üzerinden bağlanıldı." : "Bu bilgisayara bağlanıldı.",
                               e.peer.device_id);
    session_ = SessionRecord{e.peer, e.remote, e.session_id, e.relayed};
}

void HostEventHandler::on_session_ended(const host::event::SessionEnded& e) {
    if (links_.notify_input_session_end) links_.notify_input_session_end();
    // Writes the sums while the session record still exists; after the reset below, the rows would
    // carry only an address.
    report_file_sums(links_.clock(), true);
    const std::uint64_t key = request_key(links_.generation, e.session_id);
    hosting_->with_state([&](HostingState& s) {
        // The key is compared first, so a late end event cannot remove a different session from
        // the shared state.
        if (s.session && s.session->session_id == key) s.session.reset();
    });
    bool relayed = false;
    // Whether the session was relayed is read from the record made at its start. Without a
    // matching record, the row names the address instead.
    if (session_ && session_->session_id == e.session_id) {
        relayed = session_->relayed;
        session_.reset();
    }
    if (links_.set_video_targets) links_.set_video_targets(idle_video_targets(quality()));
    // Cut to whole seconds: 90.9 s is recorded as 90.
    const auto secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(e.duration).count());
    audit("oturum_bitti", e.peer.device_id, e.peer.fingerprint_display,
          fmt::format("{} · süre {} · {}", relayed ? std::string(kRelayText) : base::host_port_text(e.remote),
                      text::format_duration(secs), end_text(e.reason)));
    hosting_->publish();
    hosting_->emit_host_notice("oturum_bitti", end_text(e.reason), e.peer.device_id);
}

// Listings go through a row limiter; transfers are summed. A first transfer at 0 s is written at
// once, four more of the same key at 3 s only raise the pending count, and at 10 s they come out
// as one row of four.
void HostEventHandler::on_files(const files::host::FileActivity& a, std::uint64_t count) {
    if (count == 0) return;
    const auto now = links_.clock();
    // Closes windows that are over before this event is counted, so it is not added to a sum
    // already due. A quiet entry is erased here, which lets this event be written at once again.
    report_file_sums(now, false);
    if (a.kind == files::host::FileActivityKind::Listed) {
        const RowDecision d = admit_row(listing_rows_, now);
        summary(d.carried);
        // Listings that found no room on their way are not written one by one either.
        if (count > 1) summary(static_cast<std::uint32_t>(std::min<std::uint64_t>(count - 1, std::numeric_limits<std::uint32_t>::max())));
        if (!d.write) return;
        write_file_row(a, 1);
        return;
    }
    std::tuple<std::string, files::host::FileActivityKind, bool> key{base::host_port_text(a.peer), a.kind, a.ok};
    // Once the table is full, a new key loses its address, so further peers share one sum per kind
    // and outcome. Keys already present go on as before, and the table stays bounded.
    if (!file_sums_.contains(key) && file_sums_.size() >= kMaxFileSums) std::get<0>(key).clear();
    // Failed operations add no bytes, so a sum does not count data of transfers that were not
    // completed.
    const std::uint64_t bytes = a.ok ? a.bytes : 0;  // (of all `count`)
    auto it = file_sums_.find(key);
    if (it == file_sums_.end()) {
        // The first of its kind is written at once; one standing for several (whose fellows were
        // crowded out) starts the sum.
        file_sums_.emplace(key, FileSum{now, count > 1 ? count : 0, count > 1 ? bytes : 0, a});
        if (count == 1) write_file_row(a, 1);
        return;
    }
    it->second.pending += count;
    it->second.pending_bytes += bytes;
    it->second.last = a;
}

// Entries with nothing pending are passed over, as they have no row to write. If none is waiting,
// the result is empty and the loop waits for an event without a time limit.
std::optional<Clock::time_point> HostEventHandler::next_file_sum_due() const {
    std::optional<Clock::time_point> due;
    for (const auto& [key, sum] : file_sums_) {
        if (sum.pending == 0) continue;
        const auto end = sum.window_start + kFileSumWindow;
        if (!due || end < *due) due = end;
    }
    return due;
}

// Writes the pending sums whose window is over, or every pending sum when `all` is set. A written
// entry stays and starts a new window, so a steady stream gives one row per window; an entry that
// stayed quiet for a whole window is erased.
void HostEventHandler::report_file_sums(Clock::time_point now, bool all) {
    for (auto it = file_sums_.begin(); it != file_sums_.end();) {
        FileSum& sum = it->second;
        // A time before the window's start also counts as over; otherwise the unsigned-looking gap
        // would keep the sum waiting until the clock caught up.
        const bool window_over = now < sum.window_start || now - sum.window_start >= kFileSumWindow;
        if (!all && !window_over) {
            ++it;
            continue;
        }
        if (sum.pending == 0) {
            it = file_sums_.erase(it);
            continue;
        }
        const std::uint64_t count = sum.pending;
        files::host::FileActivity row = sum.last;
        if (row.ok && count > 1) {
            // The row stands for all of them: their bytes together, no one file's digest.
            row.bytes = sum.pending_bytes;
            row.sha256.reset();
        }
        // Cleared before the row is written: if writing throws, the closing pass in the run loop
        // finds nothing pending and does not write the same sum twice.
        sum.pending = 0;
        sum.pending_bytes = 0;
        sum.window_start = now;
        write_file_row(row, count);
        if (all) it = file_sums_.erase(it);
        else ++it;
    }
}

void HostEventHandler::write_file_row(const files::host::FileActivity& a, std::uint64_t count) {
    std::optional<std::string> karsi = base::host_port_text(a.peer);
    std::optional<std::string> parmak_izi;
    // During a session the row names the device and its fingerprint; outside one, only the address
    // the activity came from is known.
    if (session_) {
        karsi = session_->peer.device_id;
        parmak_izi = session_->peer.fingerprint_display;
    }
    const std::string name = a.name.empty() ? "(paylaşılan klasör)" : wire::sanitize_text(a.name, 200);
    // The row counts as an error unless the operation succeeded. Only completed transfers also set
    // a notice; listings and failures are recorded without disturbing the user.
    std::string tip = "dosya_hata";
    std::string detay;
    std::optional<std::string> notice;
    switch (a.kind) {
    case files::host::FileActivityKind::Listed:
        detay = fmt::format("klasör: {}", name);
        if (a.ok) tip = "dosya_listelendi";
        break;
    case files::host::FileActivityKind::Sent:
        detay = fmt::format("gönderilen: {} · {}", name, text::format_byte_size(a.bytes));
        if (a.ok) {
            tip = "dosya_gonderildi";
            notice = fmt::format("Karşı taraf bu bilgisayardan bir dosya aldı: {}", name);
        }
        break;
    case files::host::FileActivityKind::Received:
        detay = fmt::format("alınan: {} · {}", name, text::format_byte_size(a.bytes));
        if (a.ok) {
            tip = "dosya_alindi";
            notice = fmt::format("Karşı taraf bu bilgisayara bir dosya gönderdi: {}", name);
        }
        break;
    }
    // A download the viewer reported it did not take is not a sent file, whatever reached it.
    if (!a.ok) detay += a.peer_refused ? " · tamamlanmadı: karşı taraf dosyayı almadı" : " · tamamlanmadı";
    // The first 16 characters of the digest are enough to recognise a file and keep the row short.
    // Sums of several successful files have no digest.
    if (a.sha256) detay += " · sha256 " + a.sha256->substr(0, 16);
    // Repeated operations of one session come summed (the row names the last of them).
    if (count > 1) detay += fmt::format(" ({} kez)", count);
    audit(tip, karsi, parmak_izi, detay);
    if (notice) hosting_->emit_host_notice(tip, *notice, karsi);
}

void HostEventHandler::on_capture(const media::source::CaptureState& s) {
    // A repeat of the last state is dropped whole, so a failure reported again with the same
    // content adds no second row or notice.
    if (last_capture_ && *last_capture_ == s) return;
    const bool failed = s.kind == media::source::CaptureState::Kind::Failed;
    // Called for every new state, so the flag is also cleared when capture recovers.
    if (links_.set_capture_failed) links_.set_capture_failed(failed);
    CaptureNotice notice{capture_state_name(s.kind), std::nullopt, std::nullopt};
    if (failed) {
        const std::string message(capture_failure_message(s.failure.kind));
        // The record keeps the technical kind and message, while the user sees the translated
        // sentence and the front end also gets the code.
        audit("yakalama_hata", std::nullopt, std::nullopt,
              fmt::format("{}: {}", media::source::failure_kind_name(s.failure.kind), s.failure.message));
        hosting_->emit_host_notice("yakalama_hata", message, std::nullopt);
        notice.kind = std::string(capture_failure_code(s.failure.kind));
        notice.message = message;
    } else if (s.kind == media::source::CaptureState::Kind::NoSignal) {
        notice.message = "Bu bilgisayarın ekranından henüz görüntü alınamıyor. Ekran kapalı ya da uykuda olabilir.";
    }
    hosting_->with_state([&](HostingState& h) { h.capture = notice; });
    last_capture_ = s;
    hosting_->publish();
}

// Rows are written only on a change: registered, failed, failed gives two rows. Other kinds leave
// the remembered value alone, so a retry between two failures adds none. The shared state is
// updated and published each time.
void HostEventHandler::on_internet(const rendezvous::RegistrationState& s) {
    using K = rendezvous::RegistrationState::Kind;
    if (s.kind == K::Registered && last_internet_ != "registered") {
        last_internet_ = "registered";
        audit("internet_acik", std::nullopt, std::nullopt,
              fmt::format("Bu bilgisayara internetten ulaşılabilir · dış adres {}", base::host_port_text(s.public_addr)));
    } else if (s.kind == K::Failed && last_internet_ != "offline") {
        last_internet_ = "offline";
        // The record says it in words; the code the message maps to is for the program, not for
        // whoever reads the records.
        const auto coded = rendezvous::rv_code_from_message(s.text);
        audit("internet_kapali", std::nullopt, std::nullopt,
              fmt::format("Bu bilgisayara internetten ulaşılamıyor · {}", rendezvous::name_server(coded.message, s.server)));
    }
    hosting_->with_state([&](HostingState& h) { h.registration = s; });
    hosting_->publish();
}

}  // namespace ryn::app::hosting
