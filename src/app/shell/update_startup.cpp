#include "app/shell/update_startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "app/logs/text_log.hpp"
#include "app/text/app_version.hpp"
#include "app/text/unicode_text.hpp"

namespace ryn::app {

std::optional<std::array<std::uint64_t, 3>> parse_version(std::string_view text) {
    std::string_view t = trim_unicode(text);
    while (!t.empty() && t.front() == 'v') t.remove_prefix(1);
    t = t.substr(0, t.find('-'));
    std::array<std::uint64_t, 3> out{};
    std::size_t part = 0, i = 0;
    while (part < 3) {
        std::size_t start = i;
        std::uint64_t v = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            v = v * 10 + static_cast<std::uint64_t>(t[i] - '0');
            if (v > 0xFFFFFFFFull) return std::nullopt;
            ++i;
        }
        if (i == start) return std::nullopt;
        out[part++] = v;
        if (part < 3) {
            if (i >= t.size() || t[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != t.size()) return std::nullopt;
    return out;
}

std::optional<InstallMarker> parse_install_marker(std::string_view bytes) {
    auto j = nlohmann::json::parse(bytes, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto text = [&](const char* k) -> const std::string* {
        auto it = j.find(k);
        return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const auto* from = text("from");
    const auto* to = text("to");
    auto started = j.find("started_at");
    auto resume = j.find("resume_share");
    if (from == nullptr || to == nullptr || started == j.end() || !started->is_number_integer() || resume == j.end() ||
        !resume->is_boolean()) {
        return std::nullopt;
    }
    return InstallMarker{*from, *to, started->get<std::int64_t>(), resume->get<bool>()};
}

UpdateStartup judge_install_marker(const std::optional<InstallMarker>& m, std::string_view running, std::int64_t now) {
    UpdateStartup out;
    if (!m) return out;
    const bool in_past = now >= m->started_at;
    out.resume = m->to == running && in_past && now - m->started_at <= 900 && m->resume_share;
    auto to = parse_version(m->to);
    auto run = parse_version(running);
    out.failed = m->to != running && to && run && *to > *run && in_past && now - m->started_at <= 86400;
    return out;
}

UpdateStartup take_install_marker(const std::filesystem::path& data_dir, AuditLog& audit, std::int64_t now) {
    const auto path = data_dir / "updates" / "kurulum.json";
    std::optional<InstallMarker> marker;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 4096) {
            std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
            if (::read(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
                marker = parse_install_marker(bytes);
            }
        }
        ::close(fd);
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
    UpdateStartup out = judge_install_marker(marker, kAppVersion, now);
    if (out.failed) {
        log_line(kAppLog, "güncelleme: son kurulum denemesi sonuç vermedi (uygulama eski sürümde)");
        audit_insert(audit, AuditRowInput{"guncelleme_hata", "uygulama", std::nullopt, std::nullopt,
                                          std::string("kurulum sonuç vermedi")});
    }
    return out;
}

std::function<void()> start_resume_after_update(asio::io_context& runtime, std::shared_ptr<AppState> state,
                                                std::function<void(const std::string&, const std::string&)> notify,
                                                std::chrono::milliseconds delay) {
    auto timer = std::make_shared<asio::steady_timer>(runtime, delay);
    timer->async_wait([timer, state, notify](std::error_code ec) {
        if (ec || state->exiting.load()) return;
        auto refused = state->hosting->start_sharing();
        if (!refused) {
            const std::string text = "güncelleme sonrası paylaşım yeniden açıldı";
            log_line(kAppLog, text);
            audit_insert(*state->audit, AuditRowInput{"paylasim_surduruldu", "uygulama", std::nullopt, std::nullopt, text});
            return;
        }
        log_line(kAppLog, "güncelleme sonrası paylaşım yeniden açılamadı: " + refused->message + " (" + refused->kind + ")");
        if (notify) notify("paylasim_surdurulemedi", "Güncelleme sonrası paylaşım yeniden açılamadı: " + refused->message);
    });
    return [timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); };
}

}  // namespace ryn::app
