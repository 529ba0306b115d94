/*
 * Downloads one package into a partial file and returns its SHA-256 once the checks have passed.
 * https_get drives two handlers: the header handler screens the status and the announced size and
 * opens the file, and the body handler hashes, writes and reports progress piece by piece. The
 * handlers share the running count, both hash states and the descriptor through captured locals,
 * and leave the reason for a refusal in stop_text. After the transfer the order is fsync, close,
 * final digests, then the comparison of size, magic, digests and package fields.
 */
#include "updater/package_download.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "logs/text_log.hpp"
#include "updater/deb_package.hpp"
#include "updater/digests.hpp"
#include "updater/https_client.hpp"

namespace ryn::updater {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Closes the descriptor on every early return. A value of -1 means there is nothing to close.
struct FileCloser {
    int fd = -1;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

base::Result<std::array<std::uint8_t, 32>, std::string> download_update_package(const UpdaterConfig& config,
                                                                         const std::string& url,
                                                                         const std::filesystem::path& partial,
                                                                         const PackageExpectation& expect) {
    if (sodium_init() < 0) return base::Err{std::string(kDownloadFailedText)};
    HttpsOptions options;
    options.timeout = config.download_timeout;
    // Connecting gets ten seconds at most and never more than the whole download may take: a 5 s
    // download timeout gives 5 s, a 60 s one gives 10 s.
    options.connect_timeout = std::min<std::chrono::milliseconds>(std::chrono::seconds(10), config.download_timeout);
    options.allow_http = config.allow_loopback_http;
    options.trust_anchors = config.trust_anchors;

    std::vector<std::uint8_t> buffer(65536, 0);
    std::uint64_t count = 0;
    // The body is not kept in memory, so its first eight bytes are set aside here for the magic
    // check. They may arrive over several short pieces, which is why first_len lives outside the
    // handler.
    std::uint8_t first[8] = {};
    std::size_t first_len = 0;
    crypto_hash_sha256_state sha256;
    crypto_hash_sha512_state sha512;
    crypto_hash_sha256_init(&sha256);
    crypto_hash_sha512_init(&sha512);
    std::optional<std::uint64_t> total;
    int last_percent = 0;
    long status = 0;
    FileCloser file;

    // The failure that stopped the transfer from inside a handler.
    std::optional<std::string> stop_text;

    HttpsHandlers handlers;
    handlers.on_headers = [&](long s, std::optional<std::uint64_t> length) {
        status = s;
        // Leaves stop_text empty on purpose: the status tests after the transfer choose the
        // message, since a redirect has its own.
        if (s < 200 || s > 299) return false;
        // The manifest's size wins over the length that came with the headers. With neither, no
        // progress is published, and the limit is enforced only by counting the body.
        total = expect.size ? expect.size : length;
        if (total && *total > config.package_limit) {
            stop_text = kTooLargeText;
            return false;
        }
        // O_TRUNC drops what an earlier attempt left, and O_NOFOLLOW makes the open fail when the
        // last path component is a symbolic link.
        file.fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (file.fd < 0) {
            logs::log_line(logs::kAppLog, "güncelleme: dosya oluşturulamadı: " + errno_text(errno));
            stop_text = kDiskText;
            return false;
        }
        return true;
    };
    handlers.on_body = [&](std::span<const std::uint8_t> data) {
        // The client hands over pieces of its own size; they pass through the one buffer.
        while (!data.empty()) {
            const std::size_t n = std::min(data.size(), buffer.size());
            std::memcpy(buffer.data(), data.data(), n);
            data = data.subspan(n);
            const std::span<const std::uint8_t> chunk(buffer.data(), n);
            for (std::size_t i = 0; i < n && first_len < sizeof first; ++i) first[first_len++] = chunk[i];
            // Saturates instead of wrapping, so a huge count cannot turn into a small one and pass
            // the limit below.
            count = count > UINT64_MAX - n ? UINT64_MAX : count + n;
            // Tested before hashing and writing, so the file never grows past the limit. With a
            // limit of 100 and 90 bytes received, a 20-byte piece makes 110 and none of it is
            // written.
            if (count > config.package_limit || (expect.size && count > *expect.size)) {
                stop_text = kGrewText;
                return false;
            }
            crypto_hash_sha256_update(&sha256, chunk.data(), n);
            crypto_hash_sha512_update(&sha512, chunk.data(), n);
            std::size_t done = 0;
            // write may take only part of the piece, so the loop goes on from done until all n
            // bytes are out.
            while (done < n) {
                ssize_t w = ::write(file.fd, chunk.data() + done, n - done);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    logs::log_line(logs::kAppLog, "güncelleme: diske yazılamadı: " + errno_text(errno));
                    stop_text = kDiskText;
                    return false;
                }
                done += static_cast<std::size_t>(w);
            }
            if (total && *total > 0) {
                double pct = static_cast<double>(count) / static_cast<double>(*total) * 100.0;
                // Stops at 99 because the checks are still to come when the last byte arrives. For
                // example, 505 of 1000 bytes is 50.5 and is published as 50.
                pct = std::clamp(pct, 0.0, 99.0);
                const int whole = static_cast<int>(pct);
                // Publishes only when the whole number changes, not for each piece received.
                if (whole != last_percent) {
                    last_percent = whole;
                    config.shared->change_and_publish(
                        [&](UpdaterShared::Fields& f) { f.state.progress_percent = static_cast<double>(whole); });
                }
            }
        }
        return true;
    };

    auto sent = https_get(url, options, handlers);
    // Comes before the transfer's own result, so the handler's precise reason wins over whatever
    // https_get reports for a transfer it was told to stop.
    if (stop_text) return base::Err{std::move(*stop_text)};
    if (!sent) {
        const HttpsFailure& f = sent.error();
        if (f.kind == HttpsFailure::Build) return base::Err{std::string(kDownloadFailedText)};
        if (f.kind == HttpsFailure::Request) {
            logs::log_line(logs::kAppLog, "güncelleme: paket indirilemedi: " + f.text);
            return base::Err{std::string(kDownloadFailedText)};
        }
        if (f.kind == HttpsFailure::Read) {
            logs::log_line(logs::kAppLog, "güncelleme: indirme yarıda kesildi: " + f.text);
            return base::Err{std::string(kDownloadFailedText)};
        }
    }
    if (status >= 300 && status <= 399) return base::Err{std::string(kPackageRedirectText)};
    if (status < 200 || status > 299) {
        logs::log_line(logs::kAppLog, "güncelleme: paket sunucusu HTTP " + std::to_string(status));
        return base::Err{std::string(kDownloadFailedText)};
    }
    if (file.fd < 0) return base::Err{std::string(kDiskText)};

    if (base::disk_fsync(config.disk.get(), file.fd) != 0) {
        logs::log_line(logs::kAppLog, "güncelleme: dosya diske işlenemedi: " + errno_text(errno));
        return base::Err{std::string(kDiskText)};
    }
    ::close(file.fd);
    // Stops FileCloser from closing the same number again, which could by then belong to another
    // open file.
    file.fd = -1;

    std::array<std::uint8_t, 32> got256{};
    std::array<std::uint8_t, 64> got512{};
    crypto_hash_sha256_final(&sha256, got256.data());
    crypto_hash_sha512_final(&sha512, got512.data());

    auto refuse = [](const char* log) -> base::Result<std::array<std::uint8_t, 32>, std::string> {
        logs::log_line(logs::kAppLog, log);
        return base::Err{std::string(kVerifyFailedText)};
    };
    // The body handler only catches a body that is too long; one that ended early, say 900 of 1000
    // bytes, is caught here.
    if (expect.size && count != *expect.size) return refuse("güncelleme: paket boyutu manifestle uyuşmuyor");
    if (count < kDebMagic.size() || !has_deb_magic(std::span<const std::uint8_t>(first, first_len))) {
        return refuse("güncelleme: paket bir Debian paketi değil (!<arch> başlığı yok)");
    }
    if (expect.sha256 && !digests_equal(*expect.sha256, got256)) return refuse("güncelleme: SHA-256 özeti tutmuyor");
    if (expect.sha512 && !digests_equal(*expect.sha512, got512)) return refuse("güncelleme: SHA-512 özeti tutmuyor");
    // The package's own fields are read only once its bytes are known to be the publisher's.
    if (auto bad = check_deb_fields(partial, expect.version)) {
        logs::log_line(logs::kAppLog, "güncelleme: paket alanları tutmuyor: " + *bad);
        return base::Err{std::string(kVerifyFailedText)};
    }
    return got256;
}

}  // namespace ryn::updater
