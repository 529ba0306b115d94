/*
 * Combines settings and the sharing record into one state for the front end, and carries the
 * user's consent answer back to the waiting engine. One mutex guards the record, a second the
 * consent channel, and a third keeps publications in order. An answer is checked against the
 * current run, sent through the channel, then taken out of the record and published. Publishing
 * locks the record itself, so it must start with that lock free.
 */
#include "app/hosting/hosting.hpp"

#include "base/host_port.hpp"
#include "app/crash/fault_state.hpp"

#include <nlohmann/json.hpp>

namespace ryn::app::hosting {

namespace {

constexpr const char* kAuditNotice =
    "Olay kayıtları şu anda diske yazılamıyor; bağlantılar ve dosya aktarımları kayda geçmiyor. Diskte boş yer "
    "olduğunu kontrol edin, sorun sürerse uygulamayı kapatıp yeniden açın.";
constexpr const char* kEmptyAllowListNotice =
    "\"Yalnızca izin verilen cihazlar\" seçeneği açık ama izin listesinde hiç cihaz yok: şu anda bu bilgisayara kimse "
    "bağlanamaz. Ayarlar › Güvenlik bölümünden listeye cihaz ekleyin ya da seçeneği kapatın.";
constexpr const char* kAttackNotice =
    "Bu bilgisayarın erişim kodu ısrarla deneniyor: kısa sürede çok sayıda yanlış kod girildi ve kod girişi bir "
    "süreliğine kilitlendi. Ayarlar › Güvenlik bölümünden daha uzun bir kod (en az 8 harf ve rakam) belirleyin ya da "
    "yalnızca izin verdiğiniz cihazların bağlanmasını seçin.";

}  // namespace

// Allowed devices count even while the allow list is switched off. No lock is taken here, so the
// caller keeps `settings` from changing during the search.
bool viewer_is_known(const settings::Settings& settings, const identity::Fingerprint& fingerprint) {
    for (const auto& s : settings.seen_viewers) {
        if (s == fingerprint) return true;
    }
    for (const auto& r : settings.allowed_devices) {
        if (r.fingerprint == fingerprint) return true;
    }
    return false;
}

Hosting::Hosting(HostingDeps deps) : deps_(std::move(deps)) {
    // Filled in once here because snapshot() calls it unchecked, and calling an empty
    // std::function throws.
    if (!deps_.local_addresses) deps_.local_addresses = [] { return rendezvous::list_local_addresses(); };
}

// Settings and record are copied under their own locks, one after the other and never nested, so
// no lock order arises between them; the two copies may stem from slightly different moments.
HostState Hosting::snapshot() {
    rendezvous::RendezvousSetting rv;
    std::optional<std::array<std::uint8_t, 4>> bind_addr;
    bool allow_list_empty = false;
    {
        std::lock_guard lock(deps_.settings->mutex());
        const settings::Settings& s = deps_.settings->settings();
        rv = rendezvous::rendezvous_config_from_settings({s.internet_enabled, s.rendezvous_server, s.rendezvous_fingerprint});
        bind_addr = s.bind_addr;
        allow_list_empty = s.allowlist_enabled && s.allowed_devices.empty();
    }
    HostingState h;
    {
        std::lock_guard lock(mutex_);
        h = state_;
    }
    HostState out;
    out.running = h.running;
    out.starting = h.starting;
    if (h.bound_addr && !h.bound_addr->address().is_unspecified()) {
        out.addresses.push_back({h.bound_addr->address().to_string(), ""});
    } else if (bind_addr) {
        out.addresses.push_back({asio::ip::address_v4(*bind_addr).to_string(), ""});
    } else {
        out.addresses = deps_.local_addresses();
    }
    if (h.bound_addr) {
        out.addr = base::host_port_text(*h.bound_addr);
        out.port = h.bound_addr->port();
    }
    out.internet = rendezvous::build_internet_state(rv, h.running, h.registration);
    std::string notice;
    // Several notices can hold at once; they are joined by a space in the order below. With none,
    // out.notice stays empty and is written as null.
    auto add = [&notice](const std::string& text) {
        if (!notice.empty()) notice += ' ';
        notice += text;
    };
    if (h.notice) add(*h.notice);
    if (deps_.audit && deps_.audit->counts_as_failing()) add(kAuditNotice);
    if (allow_list_empty) add(kEmptyAllowListNotice);
    if (h.running && h.pin_enabled) {
        // The limiter may be null, hence the check before its status is read.
        if (auto current = limiter(); current && current->status().level >= 2) add(kAttackNotice);
    }
    if (!notice.empty()) out.notice = std::move(notice);
    out.pin_enabled = h.pin_enabled;
    out.file_sharing = h.file_sharing;
    out.share_dir = h.share_dir;
    out.session = h.session;
    out.pending_consent = h.pending_consent;
    out.capture = h.capture;
    out.input_notice = h.input_notice;
    return out;
}

void Hosting::publish() {
    // Held from the snapshot to the last emit; released earlier, a second thread could send a
    // newer state before this one.
    std::lock_guard publishing(publish_mutex_);
    HostState s = snapshot();
    // A session outranks running; a run that is only starting still counts as 1.
    const std::uint8_t level = s.session ? 3 : (s.running ? 2 : 1);
    // exchange() stores the new level and returns the old one in a single step, so the tooltip is
    // touched only on a change, such as 2 to 3.
    if (crash::g_last_sharing_state.exchange(level) != level) {
        deps_.desktop->set_tray_tooltip(level == 3 ? kTooltipSession : (level == 2 ? kTooltipSharing : kTooltipOff));
    }
    // Empty before the first publication, which therefore sends the internet state in any case.
    if (!last_internet_ || !(*last_internet_ == s.internet)) {
        last_internet_ = s.internet;
        deps_.desktop->emit("ryn://internet-state", write_internet_state_json(s.internet));
    }
    deps_.desktop->emit("ryn://host-state", write_host_state_json(s));
    ++publications_;
}

std::uint64_t Hosting::publications() const {
    std::lock_guard publishing(publish_mutex_);
    return publications_;
}

void Hosting::emit_host_notice(const std::string& tip, const std::string& message,
                               const std::optional<std::string>& karsi) {
    deps_.desktop->emit("ryn://host-event", write_host_notice_json(tip, message, karsi));
}

void Hosting::emit_consent_closed(std::uint64_t key, std::string_view outcome) {
    nlohmann::ordered_json j{{"request_id", key}, {"outcome", outcome}};
    deps_.desktop->emit("ryn://consent-closed", j.dump());
}

std::optional<host::admission::ConsentReceiver> Hosting::open_consent(std::uint64_t request_number) {
    auto channel = host::admission::make_consent_channel();
    // Declared outside the locked block, so the replaced sender is destroyed after the lock is
    // released.
    host::admission::ConsentSender old;
    {
        std::lock_guard lock(consent_mutex_);
        if (consent_number_ && consent_sender_.receiver_open()) return std::nullopt;
        old = std::move(consent_sender_);
        consent_sender_ = std::move(channel.sender);
        consent_number_ = request_number;
    }
    return std::move(channel.receiver);
}

bool Hosting::consent_still_open(std::uint64_t request_number) {
    std::lock_guard lock(consent_mutex_);
    return consent_number_ == request_number && consent_sender_.receiver_open();
}

bool Hosting::answer_pending_consent(std::uint64_t request_number, std::uint8_t decision) {
    host::admission::ConsentSender sender;
    {
        std::lock_guard lock(consent_mutex_);
        // Only the low 32 bits are compared, since that is all of the engine's number a front end
        // key carries.
        if (!consent_number_ || (*consent_number_ & 0xFFFFFFFFu) != (request_number & 0xFFFFFFFFu)) return false;
        // Moving the sender out and clearing the number makes a second answer to the same question
        // return false.
        sender = std::move(consent_sender_);
        consent_number_.reset();
    }
    return sender.send(decision);
}

void Hosting::cancel_pending_consent() {
    host::admission::ConsentSender sender;
    {
        std::lock_guard lock(consent_mutex_);
        sender = std::move(consent_sender_);
        consent_number_.reset();
    }
    sender.send(1);
}

void Hosting::drop_consent(std::uint64_t request_number) {
    host::admission::ConsentSender sender;
    std::lock_guard lock(consent_mutex_);
    // The number must match, so a late drop of an earlier question leaves a newer one open.
    if (consent_number_ == request_number) {
        sender = std::move(consent_sender_);
        consent_number_.reset();
    }
}

void Hosting::clear_pending_consent(std::uint64_t key) {
    bool cleared = false;
    {
        std::lock_guard lock(mutex_);
        if (state_.pending_consent && state_.pending_consent->request_id == key) {
            state_.pending_consent.reset();
            cleared = true;
        }
    }
    // Published after the block above, because snapshot() locks the same non-recursive mutex.
    if (cleared) publish();
}

bool Hosting::consent_respond(std::uint64_t request_id, bool approve) {
    std::uint32_t generation = with_state([](HostingState& s) { return s.generation; });
    // Key 0x300000007 is request 7 of run 3; once run 4 has begun it is refused, as is a request
    // number of zero.
    if ((request_id & 0xFFFFFFFFu) == 0 || (request_id >> 32) != (generation & 0xFFFFFu)) return false;
    if (approve) {
        // Stored before the answer is sent, so a thread woken by the approval already finds the
        // key.
        with_state([&](HostingState& s) { s.consent_key = request_id; });
        if (answer_pending_consent(request_id & 0xFFFFFFFFu, 0)) {
            clear_pending_consent(request_id);
            return true;
        }
        // Undelivered, so the key is taken back, but only if it is still this one: another call
        // may have stored its own meanwhile.
        with_state([&](HostingState& s) {
            if (s.consent_key == request_id) s.consent_key.reset();
        });
        return false;
    }
    if (answer_pending_consent(request_id & 0xFFFFFFFFu, 1)) {
        clear_pending_consent(request_id);
        return true;
    }
    return false;
}

}  // namespace ryn::app::hosting
