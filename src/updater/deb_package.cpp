/*
 * Tells whether a file is the expected package, by its first bytes and by the fields dpkg-deb
 * prints for it. The two checks are separate calls. The field check runs the tool with its output
 * on a pipe, requires a normal exit with status 0, then picks the name and version out of the text
 * and compares them exactly. The first failure decides the reason returned.
 */
#include "updater/deb_package.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

extern char** environ;

namespace ryn::updater {

bool has_deb_magic(std::span<const std::uint8_t> first) {
    return first.size() >= kDebMagic.size() && std::memcmp(first.data(), kDebMagic.data(), kDebMagic.size()) == 0;
}

namespace {

// Runs a program without a shell and collects at most `limit` bytes of its standard output.
std::optional<std::string> run_for_output(const std::vector<std::string>& args, std::size_t limit, int& status) {
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the started program; the copy made
    // onto descriptor 1 does not inherit the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so the first argument must be a path to the program.
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent's write end has to be closed next: while it stays open, the read loop never sees
    // end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    // Reads to end of file even when no more is kept, since a child blocked on a full pipe would
    // not exit and waitpid would hang.
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out.size() < limit) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return out;
}

// The colon must follow the name directly, so "Package-Type: x" does not match "Package". The
// first match wins, and a line with nothing after its colon counts as absent.
std::optional<std::string> field(const std::string& text, std::string_view name) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        std::string_view line(text.data() + pos, (end == std::string::npos ? text.size() : end) - pos);
        if (line.size() > name.size() + 1 && line.substr(0, name.size()) == name && line[name.size()] == ':') {
            std::string_view v = line.substr(name.size() + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
            return std::string(v);
        }
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_deb_fields(const std::filesystem::path& package, std::string_view version,
                                            const char* dpkg_deb) {
    int status = 0;
    // Asked for more than one field, dpkg-deb prints "Name: value" lines, which the parsing below
    // relies on.
    auto out = run_for_output({dpkg_deb, "--field", package.string(), "Package", "Version"}, 65536, status);
    if (!out) return std::string("dpkg-deb çalıştırılamadı");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string("dpkg-deb paketi okuyamadı");
    auto name = field(*out, "Package");
    auto ver = field(*out, "Version");
    if (!name || *name != kDebianPackageName) return std::string("paket adı tutmuyor");
    if (!ver || *ver != version) return std::string("paket sürümü tutmuyor");
    return std::nullopt;
}

}  // namespace ryn::updater
