/*
 * Installs a package from a private copy, so that what was checked is what gets installed. The
 * arguments are first parsed as plain strings; run_root_install then checks their form, copies and
 * hashes the package in one pass, and verifies size, digest, signature and package fields. Only
 * after that does it write the install record, report the start and run the installer with a fixed
 * environment. A failure reported between the finished copy and the installer's start removes the
 * copy and returns an exit code.
 */
#include "updater/root_install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/durable_write.hpp"
#include "updater/deb_package.hpp"
#include "updater/digests.hpp"
#include "updater/install_record.hpp"
#include "updater/versions.hpp"

namespace ryn::updater {

namespace fs = std::filesystem;

namespace {

bool digits_only(const std::string& s) {
    if (s.empty() || s.size() > 19) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A folder of ours: made when missing, then required to be ours and writable by nobody else.
bool own_folder(const fs::path& folder, mode_t mode) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    struct stat st {};
    // lstat does not follow links, so a symbolic link standing in for the folder is refused as not
    // being a directory.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    // The mode is set explicitly because the umask shapes what create_directories makes. The mask
    // 07777 also brings stray setuid, setgid and sticky bits into the comparison.
    if ((st.st_mode & 07777) != mode && ::chmod(folder.c_str(), mode) != 0) return false;
    return true;
}

// Continues after short writes and interruptions; false means that some of the data may already
// have been written.
bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

bool read_root_install_args(int argc, char** argv, RootInstallArgs& out) {
    // The program name and six flag and value pairs make 13. Since repeats are refused below,
    // exactly six pairs also means that no flag is missing.
    if (argc != 13) return false;
    bool seen[6] = {};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        int k = flag == "--paket" ? 0 : flag == "--surum" ? 1 : flag == "--boyut" ? 2 : flag == "--sha256" ? 3
              : flag == "--imza" ? 4 : flag == "--baslangic" ? 5 : -1;
        if (k < 0 || seen[k]) return false;
        seen[k] = true;
        switch (k) {
            case 0: out.package = value; break;
            case 1: out.version = value; break;
            case 2: out.size = value; break;
            case 3: out.sha256_hex = value; break;
            case 4: out.signature_base64 = value; break;
            case 5: out.started_at = value; break;
        }
    }
    return true;
}

int run_root_install(const RootInstallArgs& a, std::span<const SigningKey> keys, const RootInstallPaths& paths,
                     int report_fd) {
    if (sodium_init() < 0) return kRootChecks;
    auto lower_hex = [](const std::string& h) {
        if (h.size() != 64) return false;
        for (char c : h)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        return true;
    };
    // The version becomes part of the copy's file name and the numbers are converted below, so
    // their form is settled before any folder or file is touched.
    if (!a.package.is_absolute() || !is_valid_version(a.version) || !digits_only(a.size) || !lower_hex(a.sha256_hex) ||
        !digits_only(a.started_at)) {
        return kRootBadArguments;
    }
    // digits_only allows at most 19 digits, and 9999999999999999999 still fits in 64 unsigned
    // bits, so this conversion cannot overflow.
    const std::uint64_t size = std::stoull(a.size);
    if (size > paths.package_limit) return kRootBadArguments;
    if (!own_folder(paths.copy_folder, 0700) || !own_folder(paths.record_folder, 0755)) return kRootFolder;

    // The user's file is read once, through one descriptor, into our own copy.
    const int src = ::open(a.package.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (src < 0) return kRootPackage;
    struct stat st {};
    // O_NONBLOCK keeps the open from hanging on a pipe; this test on the opened descriptor then
    // refuses anything but a regular file of the stated size.
    if (::fstat(src, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) {
        ::close(src);
        return kRootPackage;
    }
    const fs::path copy = paths.copy_folder / ("t-vano-" + a.version + ".deb");
    ::unlink(copy.c_str());
    // The old name was just removed, and O_EXCL insists on creating a new file, so the open fails
    // if something has taken the name in between.
    const int dst = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (dst < 0) {
        ::close(src);
        return kRootCopy;
    }
    crypto_hash_sha256_state sha;
    crypto_hash_sha256_init(&sha);
    std::vector<std::uint8_t> buf(65536);
    std::uint64_t count = 0;
    std::uint8_t first[8] = {};
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(src, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        // Places bytes by their position in the whole file, so short reads work: after a first
        // read of 5 bytes, the next one fills places 5 to 7.
        for (ssize_t i = 0; i < n && count + static_cast<std::uint64_t>(i) < sizeof first; ++i)
            first[count + static_cast<std::uint64_t>(i)] = buf[static_cast<std::size_t>(i)];
        count += static_cast<std::uint64_t>(n);
        // The file can still grow after fstat, so the copy stops as soon as more than the stated
        // size has been read.
        if (count > size) {
            ok = false;
            break;
        }
        crypto_hash_sha256_update(&sha, buf.data(), static_cast<std::size_t>(n));
        if (!write_all(dst, buf.data(), static_cast<std::size_t>(n))) ok = false;
    }
    ::close(src);
    if (::fsync(dst) != 0) ok = false;
    ::close(dst);
    auto fail = [&](int code) {
        ::unlink(copy.c_str());
        return code;
    };
    if (!ok) return fail(kRootCopy);
    std::array<std::uint8_t, 32> digest{};
    crypto_hash_sha256_final(&sha, digest.data());
    // The order matters: the package's fields are read last, only once digest and signature have
    // matched. check_deb_fields yields a value when something is wrong, so it stands without a
    // negation.
    if (count != size || hex_lower(digest) != a.sha256_hex ||
        !signature_matches(keys, a.version, size, digest, a.signature_base64) ||
        !has_deb_magic(std::span<const std::uint8_t>(first, std::min<std::uint64_t>(count, sizeof first))) ||
        check_deb_fields(copy, a.version, paths.dpkg_deb)) {
        return fail(kRootChecks);
    }

    // The record the program's next start compares its install marker with.
    const fs::path record = install_record_path(paths.record_folder, a.uid);
    const std::string text = write_install_record(InstallRecord{a.sha256_hex, std::stoll(a.started_at)});
    // On the disk before its name and its name after: a power cut during the installation must
    // not leave the next start without the record it compares with (or with a torn one).
    if (!base::write_file_durably(record, text, {0644, true, paths.disk})) return fail(kRootFolder);

    // Sent only when the checks have passed and the record is on the disk. The terminating zero is
    // left out, so the reader gets 8 bytes.
    const char started[] = "started\n";
    (void)write_all(report_fd, reinterpret_cast<const std::uint8_t*>(started), sizeof started - 1);

    std::vector<std::string> args = paths.installer;
    args.push_back(copy.string());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not be changed or resized until the
    // spawn is done.
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string env_front = "DEBIAN_FRONTEND=noninteractive";
    std::string env_path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    // The installer gets these two variables and nothing from the caller's environment.
    char* envp[] = {env_front.data(), env_path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);  // the installer's talk never reaches the report pipe
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(kRootCopy);
    int status = 0;
    // A signal can interrupt the wait, so it is repeated; otherwise status would be read before
    // the installer had ended.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::unlink(copy.c_str());
    // Ends this process by the same signal as the installer, so that the parent sees the real
    // cause. The return is reached only if the signal does not end the process.
    if (WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace ryn::updater
