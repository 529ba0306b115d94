/*
 * Settles at start-up what the previous run left in the updates folder. The install marker is
 * judged first, then deleted and the folder cleaned; next the last-version file decides whether
 * release notes are due. The results go into the shared record in one published change, and the
 * check thread starts last, so it finds them in place. File problems do not stop the start: an
 * unreadable or oversized file counts as absent. The config's shared record must be set.
 */
#include "updater/updater_startup.hpp"

#include <unistd.h>

#include <system_error>

#include "logs/text_log.hpp"
#include "wire/text_clean.hpp"
#include "updater/install.hpp"
#include "updater/install_record.hpp"
#include "updater/update_folder.hpp"
#include "updater/versions.hpp"

namespace ryn::updater {

namespace fs = std::filesystem;

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length; 0 marks a stray continuation byte or an impossible lead.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past U+10FFFF. The bytes C0 80 decode to
        // 0, below the two-byte minimum of 0x80, and fail.
        const char32_t min = len == 1 ? 0 : len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace

UpdaterStartup prepare_updater_at_startup(const UpdaterConfig& config, const InstallFailureRecorder& record_failure,
                                          bool start_thread) {
    UpdaterStartup out;
    const fs::path updates = config.updates_folder();
    UpdaterClock& clock = config.clock ? *config.clock : *system_updater_clock();

    // The marker of the last installation.
    std::optional<InstallMarker> marker;
    if (auto bytes = read_small_file(updates / kInstallMarkerFile, 4096)) marker = read_install_marker(*bytes);
    const std::int64_t now = clock.unix_seconds();
    if (marker) {
        const bool in_past = now >= marker->started_at;
        // A start time in the future, as after the clock was set back, gives age 0, but in_past
        // then keeps both outcomes below from applying.
        const std::int64_t age = in_past ? now - marker->started_at : 0;
        if (marker->to == config.current_version) {
            // Sharing comes back only within 900 seconds (15 minutes) of the installation's start,
            // so a much later start does not resume it unexpectedly.
            if (in_past && age <= 900 && marker->resume_share) {
                // Only an installation this program had the privileged side record brings sharing back.
                auto record = read_trusted_install_record(config.install_record_folder, ::getuid(),
                                                          config.install_record_owner);
                // Both values must match: the hash ties the record to the package, the start time
                // to this one attempt, so a record of an earlier installation of the same package
                // does not count.
                out.resume_sharing = record && record->sha256 == marker->sha256 && record->started_at == marker->started_at;
                if (!out.resume_sharing) {
                    logs::log_line(logs::kAppLog, "güncelleme: kurulum kaydı bu uygulamanın başlattığı kurulumla eşleşmiyor; paylaşım yeniden açılmadı");
                }
            }
        } else if (auto c = compare_versions(config.current_version, marker->to); c && *c < 0 && in_past && age <= 86400) {
            // Still older than the marker's target within a day (86400 seconds), so the
            // installation did not take effect. Versions that cannot be compared report no
            // failure.
            out.install_failed = true;
        }
    }
    // The marker has served its purpose; the folder keeps only what this version may still use.
    std::error_code ec;
    // Deleted whatever the verdict, so the next start does not judge the same installation again.
    // A missing file is no error.
    fs::remove(updates / kInstallMarkerFile, ec);
    cleanup_update_folder(updates, config.current_version, std::nullopt);

    // Release notes after an update.
    std::optional<std::string> previous;
    if (auto bytes = read_small_file(updates / kLastVersionFile, 64); bytes && valid_utf8(*bytes)) {
        std::string t(wire::trim_white_space(*bytes));
        // Anything but a valid version is treated as no previous version, which leads to the file
        // being rewritten below.
        if (is_valid_version(t)) previous = t;
    }
    std::optional<UpdateNotes> notes;
    if (previous) {
        // Notes are due only after a move upwards; a downgrade or an unchanged version shows none.
        if (auto c = compare_versions(config.current_version, *previous); c && *c > 0) {
            const std::string running = strip_version_prefix(config.current_version);
            // The version becomes part of a file name, so it must be valid first.
            if (is_valid_version(running)) {
                if (auto bytes = read_small_file(notes_path(updates, running), 16384); bytes && valid_utf8(*bytes)) {
                    std::string text = std::string(wire::cut_to_chars(wire::trim_white_space(*bytes), 2000));
                    if (!text.empty()) notes = UpdateNotes{config.current_version, *previous, std::move(text)};
                }
            }
        }
    }
    // When notes were prepared the file keeps the old version, so another start prepares them
    // again unless the file has been rewritten by then.
    if (!notes && (!previous || *previous != config.current_version)) record_last_version(config);

    // What the page learns at start: the notes to show and an installation that came to nothing.
    config.shared->change_and_publish([&](UpdaterShared::Fields& f) {
        f.post_update_notes = notes;
        f.notes_pending = notes.has_value();
        f.keep_startup_error = out.install_failed;
        if (out.install_failed) f.state.error = kLastInstallFailedText;
    });
    if (out.install_failed) {
        logs::log_line(logs::kAppLog, "güncelleme: son kurulum denemesi sonuç vermedi (uygulama eski sürümde)");
        if (record_failure) record_failure("kurulum sonuç vermedi");
    }
    if (start_thread) out.check_thread = std::make_unique<UpdateCheckThread>(config);
    return out;
}

}  // namespace ryn::updater
