/*
 * Runs update checks against state shared through UpdaterConfig: each run claims the status, works
 * without holding the state during network calls, then publishes its outcome. The background route
 * claims only an idle updater and stops after comparing versions. The download route may also
 * start from a ready package, and goes on through address, digest and size checks, the transfer
 * and the rename before it announces the new package. Every return after a claim must first set
 * the status back to "bosta" or "hazir", or later runs would find the updater busy.
 */
#include "updater/update_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "base/durable_write.hpp"
#include "logs/text_log.hpp"
#include "logs/utc_time.hpp"
#include "updater/digests.hpp"
#include "updater/json_text.hpp"
#include "updater/manifest.hpp"
#include "updater/package_download.hpp"
#include "updater/update_folder.hpp"
#include "updater/versions.hpp"

namespace ryn::updater {

namespace fs = std::filesystem;

namespace {

UpdaterClock& clock_of(const UpdaterConfig& config) {
    // The reference outlives this call: the configured clock belongs to the config, and the system
    // clock is kept by a static.
    return config.clock ? *config.clock : *system_updater_clock();
}

// lstat does not follow links, so a symbolic link at this path counts as no package, even when it
// points to a regular file.
bool plain_file_at(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string write_update_check_reply_json(const UpdateCheckReply& r) {
    nlohmann::ordered_json j;
    j["current_version"] = r.current_version;
    j["latest_version"] = text_or_null(r.latest_version);
    j["update_available"] = r.update_available;
    j["ready"] = r.ready;
    j["notes"] = text_or_null(r.notes);
    j["checked_at"] = r.checked_at;
    j["error"] = text_or_null(r.error);
    j["in_progress"] = r.in_progress;
    // Texts from the server or the system may hold invalid UTF-8. The replace handler substitutes
    // U+FFFD, where the default handler would throw; -1 keeps the JSON on one line.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Describes the updater as it stands without changing it. One snapshot feeds all the fields, so
// they agree with each other; if no check has finished yet, the current time stands in for the
// check time.
UpdateCheckReply update_check_busy_reply(const UpdaterConfig& config) {
    const UpdateState s = config.shared->snapshot();
    UpdateCheckReply r;
    r.current_version = s.current_version;
    r.latest_version = s.latest_version;
    r.notes = s.notes;
    r.update_available = s.available_version.has_value();
    r.ready = s.status == UpdateStatus::hazir;
    r.checked_at = s.checked_at ? *s.checked_at : logs::format_utc_timestamp(clock_of(config).unix_seconds());
    r.in_progress = s.status == UpdateStatus::denetleniyor || s.status == UpdateStatus::indiriliyor ||
                    s.status == UpdateStatus::kuruluyor;
    return r;
}

std::optional<UpdateCheckReply> background_update_check(const UpdaterConfig& config, bool background) {
    bool started = false;
    config.shared->change_and_publish([&](UpdaterShared::Fields& f) {
        // Test and claim happen in the same change, so two callers can't both start. "hazir" is
        // refused too, which keeps a background check from disturbing a downloaded package.
        if (f.state.status == UpdateStatus::bosta) {
            f.state.status = UpdateStatus::denetleniyor;
            started = true;
        }
    });
    if (!started) return std::nullopt;

    const std::string checked_at = logs::format_utc_timestamp(clock_of(config).unix_seconds());
    auto fetched = fetch_update_manifest(config);
    bool newer = false;
    UpdateCheckReply reply;
    reply.current_version = config.current_version;
    reply.checked_at = checked_at;
    // A fetch can succeed without a manifest. The reply then has neither a latest version nor an
    // error, and counts as a completed check.
    if (fetched && fetched->manifest) {
        const UpdateManifest& m = *fetched->manifest;
        newer = is_newer_manifest(m.version, config.current_version);
        if (newer) save_release_notes(config.data_folder, m.version, m.notes);
        reply.latest_version = m.version;
        if (newer) reply.notes = m.notes;
    }
    if (!fetched) reply.error = fetched.error();
    reply.update_available = newer;

    config.shared->change_and_publish([&](UpdaterShared::Fields& f) {
        f.state.status = UpdateStatus::bosta;
        if (fetched) {
            // The start-up error survives only when this is a background check and the flag is
            // set; a check asked for by the user clears both.
            if (!(background && f.keep_startup_error)) {
                f.state.error.reset();
                f.keep_startup_error = false;
            }
            f.state.checked_at = checked_at;
            f.state.latest_version = reply.latest_version;
            // latest_version is what the server offers, available_version only what is worth
            // installing. Running 1.4.0 with 1.4.0 on the server sets the first and empties the
            // second.
            f.state.available_version = newer ? reply.latest_version : std::nullopt;
            f.state.notes = reply.notes;
        } else {
            // A failed check is a check too: its time and what went wrong are shown, so the page
            // never says it has not checked after it has. Only the start-up error outlives a
            // background check.
            if (!(background && f.keep_startup_error)) {
                f.state.error = fetched.error();
                f.keep_startup_error = false;
            }
            f.state.checked_at = checked_at;
        }
    });
    return reply;
}

// Claims the updater, then leaves through one of three exits: error_outcome, no_update_outcome or
// a ready reply. Each exit comes after a published state in which the status is no longer busy.
UpdateCheckReply check_and_download_update(const UpdaterConfig& config) {
    UpdaterClock& clock = clock_of(config);
    // The extra five seconds let a check that uses its full manifest timeout still finish and
    // publish. With a timeout of 10 s, this caller gives up after 15 s. The steady clock keeps
    // changes of the system time out of the wait.
    const auto deadline = clock.steady_now() + config.manifest_timeout + std::chrono::seconds(5);
    // Wait for a running check; go on from "bosta" or "hazir".
    for (;;) {
        enum { Go, Wait, Busy } next = Go;
        // This runs on every poll, so it only reads or claims; the claim is published once, after
        // the loop.
        config.shared->with([&](UpdaterShared::Fields& f) {
            switch (f.state.status) {
                case UpdateStatus::bosta:
                // ready_package is left alone when starting from "hazir", so that error_outcome
                // can bring the earlier package back if this run fails.
                case UpdateStatus::hazir:
                    next = Go;
                    f.state.status = UpdateStatus::denetleniyor;
                    f.state.error.reset();
                    f.state.progress_percent.reset();
                    f.keep_startup_error = false;
                    break;
                case UpdateStatus::denetleniyor: next = Wait; break;
                // A download or an installation can take far longer than a check, so the caller
                // gets a busy reply at once.
                default: next = Busy; break;
            }
        });
        if (next == Go) break;
        // The deadline is tested after the attempt to claim, so at least one attempt is made and a
        // check that ends during the last sleep is still noticed.
        if (next == Busy || clock.steady_now() >= deadline) return update_check_busy_reply(config);
        clock.sleep_for(std::chrono::milliseconds(100));
    }
    // Started: publish the claim.
    config.shared->publish();
    const std::string checked_at = logs::format_utc_timestamp(clock.unix_seconds());
    const fs::path updates = config.updates_folder();

    auto error_outcome = [&](std::string text) {
        UpdateState snap;
        config.shared->change_and_publish([&](UpdaterShared::Fields& f) {
            // A failed run must not cost the user a package downloaded earlier. It is offered
            // again only if its file is still there; otherwise the record goes too and the updater
            // becomes idle.
            if (f.ready_package && plain_file_at(f.ready_package->path)) {
                f.state.status = UpdateStatus::hazir;
                f.state.progress_percent = 100.0;
            } else {
                f.ready_package.reset();
                f.state.status = UpdateStatus::bosta;
                f.state.progress_percent.reset();
            }
            f.state.error = text;
            f.state.checked_at = checked_at;
            // Copied inside the change, so the reply shows exactly the state set here and not a
            // later caller's.
            snap = f.state;
        });
        UpdateCheckReply r;
        r.current_version = snap.current_version;
        r.latest_version = snap.latest_version;
        r.notes = snap.notes;
        r.checked_at = checked_at;
        r.error = std::move(text);
        r.update_available = snap.available_version.has_value();
        r.ready = snap.status == UpdateStatus::hazir;
        return r;
    };
    // Forgets the ready package as well: the server no longer offers anything newer than the
    // running program, so nothing is left to install.
    auto no_update_outcome = [&](std::optional<std::string> latest) {
        config.shared->change_and_publish([&](UpdaterShared::Fields& f) {
            f.ready_package.reset();
            f.state.status = UpdateStatus::bosta;
            f.state.available_version.reset();
            f.state.progress_percent.reset();
            f.state.error.reset();
            f.state.notes.reset();
            f.state.checked_at = checked_at;
            f.state.latest_version = latest;
        });
        UpdateCheckReply r;
        r.current_version = config.current_version;
        r.checked_at = checked_at;
        r.latest_version = std::move(latest);
        return r;
    };
    auto ready_reply = [&](const std::string& version, const std::optional<std::string>& notes) {
        UpdateCheckReply r;
        r.current_version = config.current_version;
        r.latest_version = version;
        r.notes = notes;
        r.checked_at = checked_at;
        r.update_available = true;
        r.ready = true;
        return r;
    };

    // Clean, fetch, compare.
    cleanup_update_folder(updates, config.current_version, std::nullopt);
    auto fetched = fetch_update_manifest(config);
    if (!fetched) return error_outcome(fetched.error());
    if (!fetched->manifest) return no_update_outcome(std::nullopt);
    const UpdateManifest m = *fetched->manifest;
    if (!is_newer_manifest(m.version, config.current_version)) return no_update_outcome(m.version);

    // Notes; the same version already on disk.
    save_release_notes(config.data_folder, m.version, m.notes);
    bool already = false;
    config.shared->change_and_publish([&](UpdaterShared::Fields& f) {
        // The version must match and the file must still exist; if it was deleted, the run carries
        // on and downloads it again.
        if (f.ready_package && f.ready_package->version == m.version && plain_file_at(f.ready_package->path)) {
            already = true;
            f.state.status = UpdateStatus::hazir;
            f.state.available_version = m.version;
            f.state.latest_version = m.version;
            f.state.progress_percent = 100.0;
            f.state.notes = m.notes;
            f.state.checked_at = checked_at;
        }
    });
    if (already) return ready_reply(m.version, m.notes);

    // Where the package comes from: the manifest's own server only.
    if (!m.location) return error_outcome(kNoLocationText);
    auto off_server = [&] {
        logs::log_line(logs::kAppLog, "güncelleme: indirme adresi manifest sunucusunda değil; indirilmedi");
        return error_outcome(kOffServerText);
    };
    // The location may be relative, so it is resolved against the manifest's address first. The
    // resolved URL is then checked for its scheme and form, and its origin is compared last, on
    // the checked form that is actually downloaded.
    auto resolved = resolve_location(fetched->manifest_url, *m.location);
    if (!resolved) {
        if (resolved.error() == LocationError::OffServer) return off_server();
        return error_outcome(kInvalidUrlText);
    }
    auto package_url = check_update_url(*resolved, config.allow_loopback_http);
    if (!package_url) return error_outcome(package_url.error() == UrlRefusal::Insecure ? kInsecureUrlText : kInvalidUrlText);
    if (!same_origin(*package_url, fetched->manifest_url)) return off_server();

    // Digests and size.
    PackageExpectation expect;
    expect.version = m.version;
    expect.size = m.size;
    // Either digest is enough, but one that is present must decode: a valid SHA-512 does not make
    // up for a malformed SHA-256. The lengths are in bytes, so 32 means 64 hexadecimal digits.
    if (m.sha256) {
        expect.sha256 = decode_digest(*m.sha256, 32);
        if (!expect.sha256) return error_outcome(kDigestText);
    }
    if (m.sha512) {
        expect.sha512 = decode_digest(*m.sha512, 64);
        if (!expect.sha512) return error_outcome(kDigestText);
    }
    if (!expect.sha256 && !expect.sha512) return error_outcome(kDigestText);
    // A declared size above the limit ends the run before the folder is touched or a byte is
    // transferred.
    if (m.size && *m.size > config.package_limit) return error_outcome(kTooLargeText);

    // Folder, names, downloading.
    std::error_code ec = make_private_folder(updates);
    if (ec) {
        logs::log_line(logs::kAppLog, "güncelleme: klasör oluşturulamadı: " + ec.message());
        return error_outcome(kDiskText);
    }
    const fs::path final_path = package_path(updates, m.version);
    const fs::path part_path = partial_package_path(updates, m.version);
    // From here other callers get a busy reply instead of waiting. available_version is set before
    // the transfer, so a failure further down still reports that an update exists, together with
    // the error.
    config.shared->change_and_publish([&](UpdaterShared::Fields& f) {
        f.state.status = UpdateStatus::indiriliyor;
        f.state.available_version = m.version;
        f.state.latest_version = m.version;
        f.state.progress_percent = 0.0;
        f.state.notes = m.notes;
        f.state.checked_at = checked_at;
    });

    // Transfer, then into place.
    auto sha = download_update_package(config, package_url->url, part_path, expect);
    if (!sha) {
        fs::remove(part_path, ec);
        return error_outcome(sha.error());
    }
    // The result is not looked at: having no earlier file is the normal case, and the move below
    // decides whether the step worked.
    fs::remove(final_path, ec);
    // The download flushed the package; the new name must survive a crash as well.
    if (auto moved = base::move_durably(part_path, final_path, config.disk.get()); !moved) {
        const std::string why = moved.error().message();
        fs::remove(part_path, ec);
        logs::log_line(logs::kAppLog, "güncelleme: paket yerine taşınamadı: " + why);
        return error_outcome(kDiskText);
    }

    // Clean again keeping this version; ready.
    cleanup_update_folder(updates, config.current_version, std::string_view(m.version));
    config.shared->change_and_publish([&](UpdaterShared::Fields& f) {
        ReadyPackage p;
        p.version = m.version;
        p.path = final_path;
        // The digest comes from the download's result, not from the manifest, so it is there even
        // when the manifest gave only a SHA-512.
        std::copy(sha->begin(), sha->end(), p.sha256.begin());
        // Zero stands for a size the manifest did not state; likewise, the signature stays empty
        // when there was none.
        p.size = m.size ? *m.size : 0;
        if (m.sig) p.signature_base64 = *m.sig;
        f.ready_package = std::move(p);
        f.state.status = UpdateStatus::hazir;
        f.state.available_version = m.version;
        f.state.latest_version = m.version;
        f.state.progress_percent = 100.0;
        f.state.error.reset();
        f.state.notes = m.notes;
        f.state.checked_at = checked_at;
    });
    return ready_reply(m.version, m.notes);
}

}  // namespace ryn::updater
