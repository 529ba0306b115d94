#include "platform/desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace ryn::platform::desktop {

namespace {

constexpr std::size_t kMaxMessage = 256 * 1024;

std::string errno_text(int e) { return std::system_category().message(e); }

bool private_folder(const std::filesystem::path& dir, std::string& error) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = dir.string() + ": " + errno_text(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        error = dir.string() + ": " + errno_text(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        error = dir.string() + ": bu kullanıcıya ait özel bir klasör değil";
        return false;
    }
    return true;
}

void put_text(std::string& out, const std::string& text) {
    const std::uint32_t n = static_cast<std::uint32_t>(text.size());
    for (int i = 3; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
    out += text;
}

bool take_text(const std::string& in, std::size_t& at, std::string& text) {
    if (in.size() - at < 4) return false;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
    at += 4;
    if (in.size() - at < n) return false;
    text = in.substr(at, n);
    at += n;
    return true;
}

// Message: count of arguments, each argument, then the working folder; all length-prefixed.
std::string encode(const ForwardedLaunch& launch) {
    std::string body;
    put_text(body, std::to_string(launch.args.size()));
    for (const auto& a : launch.args) put_text(body, a);
    put_text(body, launch.working_dir);
    return body;
}

std::optional<ForwardedLaunch> decode(const std::string& body) {
    std::size_t at = 0;
    std::string count_text;
    if (!take_text(body, at, count_text) || count_text.empty() || count_text.size() > 6) return std::nullopt;
    for (char c : count_text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    ForwardedLaunch launch;
    const std::size_t count = std::stoul(count_text);
    for (std::size_t i = 0; i < count; ++i) {
        std::string a;
        if (!take_text(body, at, a)) return std::nullopt;
        launch.args.push_back(std::move(a));
    }
    if (!take_text(body, at, launch.working_dir) || at != body.size()) return std::nullopt;
    return launch;
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

sockaddr_un socket_address(const std::filesystem::path& path, bool& fits) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    fits = p.size() < sizeof addr.sun_path;
    if (fits) std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

}  // namespace

std::optional<std::filesystem::path> instance_folder(std::string& error) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime == '/') {
        std::filesystem::path base(runtime);
        struct stat st {};
        if (::stat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            auto dir = base / "T-VANO";
            if (private_folder(dir, error)) return dir;
            return std::nullopt;
        }
    }
    auto dir = std::filesystem::path("/tmp") / ("T-VANO-" + std::to_string(::getuid()));
    if (private_folder(dir, error)) return dir;
    return std::nullopt;
}

InstanceGuard::InstanceGuard(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {
    if (::pipe2(wake_fd_, O_CLOEXEC) != 0) wake_fd_[0] = wake_fd_[1] = -1;
}

InstanceGuard::~InstanceGuard() {
    if (wake_fd_[1] >= 0) {
        char c = 1;
        ssize_t ignored = ::write(wake_fd_[1], &c, 1);
        (void)ignored;
    }
    if (thread_.joinable()) thread_.join();
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
    for (int fd : wake_fd_) {
        if (fd >= 0) ::close(fd);
    }
    ::close(lock_fd_);  // releases the flock
}

void InstanceGuard::listen(std::function<void(ForwardedLaunch)> on_launch) {
    thread_ = std::thread([this, on_launch = std::move(on_launch)] {
        while (true) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            // Only this user's processes may hand us a launch.
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
                ::close(conn);
                continue;
            }
            std::string body;
            char buf[4096];
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            bool complete = false;
            while (body.size() <= kMaxMessage) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now()).count();
                if (left <= 0) break;
                pollfd pf{conn, POLLIN, 0};
                if (::poll(&pf, 1, static_cast<int>(left)) <= 0) break;
                ssize_t n = ::recv(conn, buf, sizeof buf, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    complete = n == 0;
                    break;
                }
                body.append(buf, static_cast<std::size_t>(n));
            }
            auto launch = complete ? decode(body) : std::nullopt;
            if (launch) {
                write_all(conn, "ok");
                on_launch(std::move(*launch));
            }
            ::close(conn);
        }
    });
}

InstanceClaim InstanceClaim::claim(const std::filesystem::path& folder, const ForwardedLaunch& launch) {
    InstanceClaim out;
    const auto lock_path = folder / "instance.lock";
    const auto sock_path = folder / "instance.sock";
    bool fits = false;
    sockaddr_un addr = socket_address(sock_path, fits);
    if (!fits) {
        out.error = "soket yolu çok uzun";
        return out;
    }
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        out.error = lock_path.string() + ": " + errno_text(errno);
        return out;
    }
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
        ::unlink(sock_path.c_str());  // left by an instance that ended without cleaning up
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
            out.error = sock_path.string() + ": " + errno_text(errno);
            if (fd >= 0) ::close(fd);
            ::close(lock_fd);
            return out;
        }
        out.primary.reset(new InstanceGuard(lock_fd, fd, sock_path));
        return out;
    }
    ::close(lock_fd);
    // Another instance holds the lock; it may still be setting up its socket.
    const std::string body = encode(launch);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && write_all(fd, body)) {
            ::shutdown(fd, SHUT_WR);
            pollfd pf{fd, POLLIN, 0};
            char reply[2] = {};
            if (::poll(&pf, 1, 2000) > 0 && ::recv(fd, reply, 2, MSG_WAITALL) == 2 && reply[0] == 'o' && reply[1] == 'k') {
                ::close(fd);
                out.forwarded = true;
                return out;
            }
        }
        ::close(fd);
        ::usleep(50 * 1000);
    }
    // The running instance could not be reached in time: the arguments are lost, this launch
    // still ends as a second instance.
    out.forwarded = false;
    out.error = "çalışan kopyaya ulaşılamadı";
    return out;
}

}  // namespace ryn::platform::desktop
