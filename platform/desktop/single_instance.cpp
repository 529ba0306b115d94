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
constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// The display name the instance answers with, at most this long.
constexpr std::size_t kMaxWhere = 200;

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
    if (runtime != nullptr && *runtime != '\0') {
        // The session's own runtime folder: the system empties it when the user's last session
        // ends. A name that is set but unusable is an error, not a reason to write elsewhere.
        std::filesystem::path base(runtime);
        struct stat st {};
        if (!base.is_absolute()) {
            error = "XDG_RUNTIME_DIR (" + base.string() + ") tam bir yol değil";
            return std::nullopt;
        }
        if (::stat(base.c_str(), &st) != 0) {
            error = "XDG_RUNTIME_DIR (" + base.string() + "): " + errno_text(errno);
            return std::nullopt;
        }
        if (!S_ISDIR(st.st_mode)) {
            error = "XDG_RUNTIME_DIR (" + base.string() + ") bir klasör değil";
            return std::nullopt;
        }
        auto dir = base / "T-VANO";
        if (private_folder(dir, error)) return dir;
        return std::nullopt;
    }
    auto dir = std::filesystem::path("/tmp") / ("T-VANO-" + std::to_string(::getuid()));
    if (private_folder(dir, error)) return dir;
    return std::nullopt;
}

InstanceGuard::InstanceGuard(int lock_fd, int listen_fd, std::filesystem::path folder)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), folder_(std::move(folder)) {
    if (::pipe2(wake_fd_, O_CLOEXEC) != 0) wake_fd_[0] = wake_fd_[1] = -1;
}

InstanceGuard::~InstanceGuard() {
    if (wake_fd_[1] >= 0) {
        char c = 1;
        ssize_t ignored = ::write(wake_fd_[1], &c, 1);
        (void)ignored;
    }
    if (thread_.joinable()) thread_.join();
    // What this instance made goes with it. The lock file is removed while the lock is still
    // held: a launch that opened it just before takes the lock on a file no longer in the
    // folder, sees that and tries again (see `claim`). The folder goes once it is empty.
    ::unlink((folder_ / kSocketName).c_str());
    ::close(listen_fd_);
    for (int fd : wake_fd_) {
        if (fd >= 0) ::close(fd);
    }
    ::unlink((folder_ / kLockName).c_str());
    ::close(lock_fd_);  // releases the flock
    ::rmdir(folder_.c_str());
}

void InstanceGuard::listen(std::string where, std::function<void(ForwardedLaunch)> on_launch) {
    thread_ = std::thread([this, where = std::move(where), on_launch = std::move(on_launch)] {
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
                write_all(conn, "ok" + where.substr(0, kMaxWhere));
                on_launch(std::move(*launch));
            }
            ::close(conn);
        }
    });
}

namespace {

// This launch holds the lock on the lock file that is in the folder now; -1 when another instance
// holds it (or the file was replaced meanwhile), with `error` set when the file cannot be opened.
int take_lock(const std::filesystem::path& folder, std::string& error) {
    const auto lock_path = folder / kLockName;
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == ENOENT) {
        // The instance that made the folder ended and removed it meanwhile.
        if (private_folder(folder, error)) fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        else return -1;
    }
    if (fd < 0) {
        error = lock_path.string() + ": " + errno_text(errno);
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    // An ending instance removes the file while it holds the lock: a lock on a file that is no
    // longer the folder's is worth nothing.
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::stat(lock_path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the launch to the instance listening at `addr`; true with `where` set when it took it.
bool forward(const sockaddr_un& addr, const std::string& body, std::string& where) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool taken = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && write_all(fd, body)) {
        ::shutdown(fd, SHUT_WR);
        std::string reply;
        char buf[256];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (reply.size() <= 2 + kMaxWhere) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            pollfd pf{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&pf, 1, static_cast<int>(left)) <= 0) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
        }
        if (reply.size() >= 2 && reply.compare(0, 2, "ok") == 0) {
            taken = true;
            where = reply.substr(2, kMaxWhere);
        }
    }
    ::close(fd);
    return taken;
}

}  // namespace

InstanceClaim InstanceClaim::claim(const std::filesystem::path& folder, const ForwardedLaunch& launch) {
    InstanceClaim out;
    const auto sock_path = folder / kSocketName;
    bool fits = false;
    sockaddr_un addr = socket_address(sock_path, fits);
    if (!fits) {
        out.error = "soket yolu çok uzun";
        return out;
    }
    const std::string body = encode(launch);
    // Either this launch takes the lock and is the instance, or the instance holding it takes
    // the launch. The holder may still be setting up its socket, or be ending and removing it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    do {
        std::string error;
        int lock_fd = take_lock(folder, error);
        if (lock_fd >= 0) {
            ::unlink(sock_path.c_str());  // left by an instance that ended without cleaning up
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
                out.error = sock_path.string() + ": " + errno_text(errno);
                if (fd >= 0) ::close(fd);
                ::close(lock_fd);
                return out;
            }
            out.primary.reset(new InstanceGuard(lock_fd, fd, folder));
            return out;
        }
        if (!error.empty()) {
            out.error = error;
            return out;
        }
        if (forward(addr, body, out.running_display)) {
            out.forwarded = true;
            return out;
        }
        ::usleep(50 * 1000);
    } while (std::chrono::steady_clock::now() < deadline);
    // The running instance could not be reached in time: the arguments are lost, this launch
    // still ends as a second instance.
    out.forwarded = false;
    out.error = "çalışan kopyaya ulaşılamadı";
    return out;
}

}  // namespace ryn::platform::desktop
