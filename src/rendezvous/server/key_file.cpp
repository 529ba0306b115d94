/*
 * Opens the seed file and reads it into an identity, or generates an identity and writes its seed
 * when the open finds no such file. Either way the caller gets the identity and whether it was
 * created now; a failure comes back as text naming the path.
 */
#include "rendezvous/server/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/durable_write.hpp"
#include "base/secret_bytes.hpp"

namespace ryn::rendezvous::server {

namespace {
std::string system_text(int e) { return std::strerror(e); }
}  // namespace

base::Result<ServerKey, std::string> load_or_create_server_key(const std::string& path, const base::DiskCalls* disk) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // One byte more than a seed: a longer file then reads as 33 and is refused, where a
        // 32-byte buffer would accept its first 32 bytes.
        identity::SecretBytes seed(33);
        ssize_t total = 0;
        for (;;) {
            const auto n = ::read(fd, seed.data() + total, seed.size() - static_cast<std::size_t>(total));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            total += n;
            if (static_cast<std::size_t>(total) == seed.size()) break;
        }
        ::close(fd);
        if (total != 32) return base::Err{fmt::format("anahtar dosyası bozuk ({}): 32 bayt bekleniyordu", path)};
        return ServerKey{identity::DeviceIdentity::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32)), false};
    }
    // Only a missing file leads on to creation. One that is there but cannot be opened, say for
    // its permissions, ends here, so no new key takes its place.
    if (errno != ENOENT) return base::Err{fmt::format("anahtar dosyası okunamadı ({}): {}", path, system_text(errno))};

    auto identity = identity::DeviceIdentity::generate();
    const auto seed = identity.seed();
    // Whole or not at all, and still there after a power cut: a torn or vanished key would give
    // the server another fingerprint, which every client pinning it refuses.
    auto written = base::write_file_durably(path, seed.span(), {0600, false, disk});
    // The file can appear between the open above and this write, for instance when two servers
    // start together.
    if (!written && written.error().value() == EEXIST) {
        return base::Err{fmt::format("anahtar dosyası oluşturulamadı ({}): {}", path, system_text(EEXIST))};
    }
    if (!written) return base::Err{fmt::format("anahtar dosyası yazılamadı ({}): {}", path, written.error().message())};
    return ServerKey{std::move(identity), true};
}

}  // namespace ryn::rendezvous::server
