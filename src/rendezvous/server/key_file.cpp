#include "rendezvous/server/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/secret_bytes.hpp"

namespace ryn::rendezvous::server {

namespace {
std::string system_text(int e) { return std::strerror(e); }
}  // namespace

base::Result<ServerKey, std::string> load_or_create_server_key(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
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
    if (errno != ENOENT) return base::Err{fmt::format("anahtar dosyası okunamadı ({}): {}", path, system_text(errno))};

    auto identity = identity::DeviceIdentity::generate();
    const auto seed = identity.seed();
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) return base::Err{fmt::format("anahtar dosyası oluşturulamadı ({}): {}", path, system_text(errno))};
    std::size_t written = 0;
    while (written < seed.size()) {
        const auto n = ::write(out, seed.data() + written, seed.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = errno;
            ::close(out);
            ::unlink(path.c_str());
            return base::Err{fmt::format("anahtar dosyası yazılamadı ({}): {}", path, system_text(e))};
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(out) != 0) {
        const int e = errno;
        ::close(out);
        ::unlink(path.c_str());
        return base::Err{fmt::format("anahtar dosyası yazılamadı ({}): {}", path, system_text(e))};
    }
    ::close(out);
    return ServerKey{std::move(identity), true};
}

}  // namespace ryn::rendezvous::server
