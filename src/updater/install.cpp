/*
 * Stores the install marker as JSON and takes a ready package through to a started installer.
 * launch_update_installer claims the package in the shared state, and from then on the status is
 * kuruluyor: a package that fails its second hash sets it to bosta, a failed launch sets it back
 * to hazir, and success leaves it as it is. The marker has to be on disk before the launcher is
 * called, and both carry the same start time and digest.
 */
#include "updater/install.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "logs/text_log.hpp"
#include "updater/digests.hpp"
#include "updater/update_folder.hpp"

namespace ryn::updater {

namespace fs = std::filesystem;

// The keys come out in the order they are assigned, because ordered_json keeps insertion order.
// The replace handler writes U+FFFD for bytes that are not UTF-8, where the default one would
// throw.
std::string write_install_marker(const InstallMarker& m) {
    nlohmann::ordered_json j;
    j["from"] = m.from;
    j["to"] = m.to;
    j["started_at"] = m.started_at;
    j["resume_share"] = m.resume_share;
    j["sha256"] = m.sha256;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The SAX handler gathers the top-level values in a map, and the fields are checked after the
// parse. Broken JSON, a top-level array, a missing required key and a wrong type all give nothing.
std::optional<InstallMarker> read_install_marker(std::string_view bytes) {
    // Read event by event so that a repeated key makes the record unreadable.
    struct Sax : nlohmann::json_sax<nlohmann::json> {
        // 0 outside the record, 1 among its own keys, 2 or more inside nested values, whose
        // content is not stored.
        int depth = 0;
        bool bad = false;
        std::string current;
        std::map<std::string, nlohmann::json> seen;
        // Files a value under the latest top-level key. Returning false makes sax_parse stop, so
        // {"to":"1","to":"2"} ends at the second value.
        bool put(nlohmann::json v) {
            if (depth == 1) {
                if (seen.count(current)) bad = true;
                seen[current] = std::move(v);
            }
            return !bad;
        }
        bool null() override { return put(nullptr); }
        bool boolean(bool v) override { return put(v); }
        bool number_integer(number_integer_t v) override { return put(v); }
        bool number_unsigned(number_unsigned_t v) override { return put(v); }
        bool number_float(number_float_t v, const string_t&) override { return put(v); }
        bool string(string_t& v) override { return put(v); }
        bool binary(binary_t&) override { return put(nullptr); }
        bool start_object(std::size_t) override {
            // A nested object or array is entered as null under its key: a repeat of that key is
            // still noticed, and a known field holding one fails its type check.
            if (depth == 1) put(nullptr);
            ++depth;
            return !bad;
        }
        bool key(string_t& k) override {
            if (depth == 1) current = k;
            return true;
        }
        bool end_object() override {
            --depth;
            return true;
        }
        bool start_array(std::size_t) override {
            if (depth == 0) bad = true;
            if (depth == 1) put(nullptr);
            ++depth;
            return !bad;
        }
        bool end_array() override {
            --depth;
            return true;
        }
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
            bad = true;
            return false;
        }
    } sax;
    const bool parsed = nlohmann::json::sax_parse(bytes, &sax);
    if (!parsed || sax.bad) return std::nullopt;
    auto get = [&](const char* k) -> const nlohmann::json* {
        auto it = sax.seen.find(k);
        return it == sax.seen.end() ? nullptr : &it->second;
    };
    const auto* from = get("from");
    const auto* to = get("to");
    const auto* started = get("started_at");
    const auto* digest = get("sha256");
    const auto* resume = get("resume_share");
    // is_number_integer holds for signed and unsigned integers but not for 1.0, so a time written
    // as a fraction is refused.
    if (!from || !from->is_string() || !to || !to->is_string() || !started || !started->is_number_integer() ||
        !digest || !digest->is_string()) {
        return std::nullopt;
    }
    // The key may be absent, but any type other than boolean, null included, refuses the whole
    // record.
    if (resume && !resume->is_boolean()) return std::nullopt;
    InstallMarker m;
    m.from = from->get<std::string>();
    m.to = to->get<std::string>();
    // 9223372036854775808 is parsed as unsigned but is one more than int64_t holds; without this
    // test the conversion below would yield a different time.
    if (started->is_number_unsigned() && started->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    m.started_at = started->get<std::int64_t>();
    m.resume_share = resume && resume->get<bool>();
    m.sha256 = digest->get<std::string>();
    return m;
}

// An entry that cannot be examined or deleted is passed over and not counted, and a folder that
// cannot be opened gives 0.
int remove_library_like_files(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    int removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        const auto dot = name.rfind('.');
        // A name with no dot, or with its only dot in front as in ".dll", counts as having no
        // extension, while "a.b.DLL" gives "dll".
        if (dot == std::string::npos || dot == 0) continue;
        std::string ext = name.substr(dot + 1);
        for (char& c : ext)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (ext != "dll" && ext != "ocx" && ext != "local" && ext != "manifest") continue;
        // lstat and not stat, so that a link is judged as a link and does not reach the folder
        // branch.
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        std::error_code rm;
        if (!S_ISDIR(st.st_mode)) {
            // A file, or a link (to a folder too): removed itself, never what it points to.
            if (::unlink(it->path().c_str()) == 0) ++removed;
        } else {
            // A folder adds one to the count however much it held; remove_all reports an error as
            // -1 converted to uintmax_t.
            if (fs::remove_all(it->path(), rm) != static_cast<std::uintmax_t>(-1) && !rm) ++removed;
        }
    }
    return removed;
}

namespace {

// Lets a configuration bring its own clock; the system clock stands in when none is set.
UpdaterClock& clock_of(const UpdaterConfig& config) {
    return config.clock ? *config.clock : *system_updater_clock();
}

// The package's SHA-256, read in 64 KiB blocks from an open descriptor.
std::optional<std::array<std::uint8_t, 32>> hash_file(int fd) {
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure.
    if (sodium_init() < 0) return std::nullopt;
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // A signal may interrupt the read before any byte has arrived; nothing was consumed,
            // so the read is simply repeated.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        crypto_hash_sha256_update(&st, buf.data(), static_cast<std::size_t>(n));
    }
    std::array<std::uint8_t, 32> out{};
    crypto_hash_sha256_final(&st, out.data());
    return out;
}

}  // namespace

// Refusals before the claim leave the shared state's content as it was; failures after it set a
// new status and error text before returning. config.shared must not be null, whereas clock and
// launcher may be.
base::Result<InstallLaunched, wire::CommandError> launch_update_installer(const UpdaterConfig& config,
                                                                        bool session_active, bool force,
                                                                        bool resume_share) {
    // Never cut a remote session without the user's consent.
    if (session_active && !force) return base::Err{wire::CommandError{"update_session_active", kSessionActiveText}};

    // Claim the package.
    std::optional<ReadyPackage> claimed;
    // The test for hazir and the change to kuruluyor sit in one callback, so a later call that
    // finds kuruluyor claims nothing and ends with update_not_ready. The package is copied out
    // because it is used after the callback has returned.
    config.shared->change_and_publish([&](UpdaterShared::Fields& f) {
        if (f.state.status == UpdateStatus::hazir && f.ready_package) {
            claimed = *f.ready_package;
            f.state.status = UpdateStatus::kuruluyor;
            f.state.error.reset();
        }
    });
    if (!claimed) return base::Err{wire::CommandError{"update_not_ready", kNotReadyText}};

    // The package once more, from a descriptor kept open until the launch returned.
    const int fd = ::open(claimed->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    std::optional<std::array<std::uint8_t, 32>> digest;
    if (fd >= 0) digest = hash_file(fd);
    // A package that cannot be opened, cannot be read or has another digest ends the same way;
    // O_NOFOLLOW makes a link at that path fail to open. The file is deleted and ready_package
    // cleared, so a later call has nothing to claim until a package is ready again.
    if (!digest || !digests_equal(*digest, claimed->sha256)) {
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        fs::remove(claimed->path, ec);
        config.shared->change_and_publish([](UpdaterShared::Fields& f) {
            f.ready_package.reset();
            f.state.status = UpdateStatus::bosta;
            f.state.progress_percent.reset();
            f.state.error = kPackageChangedText;
        });
        return base::Err{wire::CommandError{"update_package", kPackageChangedText}};
    }

    // Stray library-like files of the update folder.
    const fs::path updates = config.updates_folder();
    if (const int removed = remove_library_like_files(updates); removed > 0) {
        logs::log_line(logs::kAppLog, "güncelleme: güncelleme klasöründe beklenmeyen " + std::to_string(removed) +
                              " DLL benzeri dosya silindi");
    }

    // The install marker, written in place; a failure does not stop the launch.
    InstallMarker marker{config.current_version, claimed->version, clock_of(config).unix_seconds(), resume_share,
                         hex_lower(claimed->sha256)};
    (void)write_whole_file(updates / kInstallMarkerFile, write_install_marker(marker));

    // The elevated start.
    platform::launcher::InstallRequest request{claimed->path, claimed->version, claimed->size, hex_lower(claimed->sha256),
                                     claimed->signature_base64, marker.started_at};
    // A missing launcher is turned into a Failed launch, so that it passes through the same
    // clean-up as a real failure.
    base::Result<std::unique_ptr<platform::launcher::InstallerProcess>, platform::launcher::LaunchFailure> launched =
        config.launcher ? config.launcher->launch(request)
                        : base::Result<std::unique_ptr<platform::launcher::InstallerProcess>, platform::launcher::LaunchFailure>(
                              base::Err{platform::launcher::LaunchFailure{platform::launcher::LaunchFailure::Failed, "başlatıcı yok"}});
    ::close(fd);

    // A failed start keeps the package ready.
    if (!launched) {
        // The marker was written ahead of the launch and now describes an installation that did
        // not start.
        std::error_code ec;
        fs::remove(updates / kInstallMarkerFile, ec);
        wire::CommandError error;
        if (launched.error().kind == platform::launcher::LaunchFailure::Declined) {
            logs::log_line(logs::kAppLog, "güncelleme: yönetici izni verilmedi; kurulum başlatılmadı");
            error = wire::CommandError{"update_elevation_declined", kElevationDeclinedText};
        } else {
            logs::log_line(logs::kAppLog, "güncelleme: kurulum başlatılamadı: " + launched.error().text);
            error = wire::CommandError{"update_launch", kLaunchFailedText};
        }
        // The claim left ready_package in place, so setting hazir is enough for another try, which
        // will hash the package again.
        config.shared->change_and_publish([&](UpdaterShared::Fields& f) {
            f.state.status = UpdateStatus::hazir;
            f.state.progress_percent = 100.0;
            f.state.error = error.message;
        });
        return base::Err{std::move(error)};
    }
    // The status is still kuruluyor here; watch_installer, given the process, changes it if the
    // installer ends too early.
    return InstallLaunched{claimed->version, std::move(*launched)};
}

}  // namespace ryn::updater
