/*
 * Tests build a package with build_deb, pass its bytes to signed_manifest along with a TestSigner,
 * and give the updater the signer's public key to check the result against. The fake clock and
 * launcher then stand behind the updater's interfaces, so waiting and installing take no real time
 * and start no installer. Both fakes accept a hook that runs in the middle of a sleep or a launch,
 * which lets a test change state at that point. The clock guards its state with a mutex, while the
 * launcher's script and request list have no lock; its keep flag is atomic.
 */
#pragma once
// Helpers for the updater's tests: a signing key made at test time (its private half only in a
// wiping buffer), Debian packages built with dpkg-deb, signed manifests, a clock that moves only
// when slept on, and a scripted installer launcher.

#include <fcntl.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "updater/digests.hpp"
#include "updater/signature.hpp"
#include "updater/update_clock.hpp"
#include "base/secret_bytes.hpp"
#include "platform/launcher/installer_launcher.hpp"

namespace ryn::testing {

class TestSigner {
public:
    // The buffer gets its full size here because crypto_sign_keypair writes straight into it. Each
    // signer has a fresh key pair, so a signature by one does not verify with another's public
    // key.
    TestSigner() : secret_(crypto_sign_SECRETKEYBYTES) {
        // sodium_init answers 1 when the library is already initialised, so only a negative result
        // counts as failure.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(public_key_.data(), secret_.data());
    }
    const updater::SigningKey& public_key() const { return public_key_; }
    // Detached signature over the exact bytes of the text, in padded base64: 64 signature bytes
    // become 88 characters.
    std::string sign_text(const std::string& text) const {
        std::array<std::uint8_t, crypto_sign_BYTES> sig{};
        crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                             secret_.data());
        // The encoded length counts the terminating zero, so 89 bytes are reserved here and the
        // resize below cuts the string back to 88.
        std::string out(sodium_base64_encoded_len(sig.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), sig.data(), sig.size(), sodium_base64_VARIANT_ORIGINAL);
        out.resize(std::char_traits<char>::length(out.c_str()));
        return out;
    }
    std::string sign(const std::string& version, std::uint64_t size, const std::vector<std::uint8_t>& sha256) const {
        return sign_text(updater::signed_text(version, size, sha256));
    }

private:
    updater::SigningKey public_key_{};
    base::SecretBytes secret_;
};

inline std::vector<std::uint8_t> sha256_of(const std::string& bytes) {
    std::vector<std::uint8_t> out(32);
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return out;
}
inline std::vector<std::uint8_t> sha512_of(const std::string& bytes) {
    std::vector<std::uint8_t> out(64);
    crypto_hash_sha512(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return out;
}
// Same encoding as in sign_text: a 32-byte digest gives 44 characters, and the terminating zero is
// cut off.
inline std::string base64_of(const std::vector<std::uint8_t>& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

// A real Debian package of `name` and `version`, built by dpkg-deb in `work`; its bytes.
inline std::string build_deb(const std::filesystem::path& work, const std::string& name, const std::string& version) {
    namespace fs = std::filesystem;
    // dpkg-deb takes a while; each package is built once per test program.
    static std::mutex built_mutex;
    // Keyed by name and version alone. A hit returns the stored bytes and writes nothing into the
    // caller's work directory, so callers must use the returned bytes and not look for a file
    // there.
    static std::map<std::string, std::string> built;
    // Held until the function returns, so a second thread asking for the same package waits for
    // the build and then finds it in the map.
    std::lock_guard built_lock(built_mutex);
    if (auto it = built.find(name + " " + version); it != built.end()) return it->second;
    const fs::path root = work / ("deb-" + name + "-" + version);
    fs::create_directories(root / "DEBIAN");
    fs::create_directories(root / "usr/share/doc" / name);
    // The temporary stream is closed at the end of the statement, so the control file is complete
    // on disk before dpkg-deb is started.
    std::ofstream(root / "DEBIAN/control") << "Package: " << name << "\nVersion: " << version
                                           << "\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n"
                                              "Description: test package\n";
    std::ofstream(root / "usr/share/doc" / name / "readme") << "sürüm " << version << "\n";
    const fs::path out = work / (name + "_" + version + ".deb");
    pid_t pid = ::fork();
    if (pid == 0) {
        // The tool's output goes to /dev/null to keep the test log readable. If exec fails, the
        // child leaves through _exit(127), which skips the parent's exit handlers and buffered
        // streams.
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execl("/usr/bin/dpkg-deb", "dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root.c_str(), out.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A failed build, including the 127 of a failed exec, gives an empty string and is not stored,
    // so the next call tries again.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    std::ifstream in(out, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    built[name + " " + version] = bytes;
    return bytes;
}

// The manifest of a package: version, size, both digests, a signature by `signer`, a location.
inline nlohmann::ordered_json signed_manifest(const TestSigner& signer, const std::string& version,
                                              const std::string& package, const std::string& location,
                                              std::optional<std::string> notes = std::nullopt) {
    // The ordered type keeps the keys in the order in which they are set here.
    nlohmann::ordered_json j;
    j["version"] = version;
    j["size"] = package.size();
    j["url"] = location;
    j["sha256"] = updater::hex_lower(sha256_of(package));
    j["sha512"] = updater::hex_lower(sha512_of(package));
    if (notes) j["notes"] = *notes;
    // The signature covers the version without its leading v's, while the manifest keeps the text
    // as given: "v1.2.0" stays in the version field and "1.2.0" is signed. The location, the
    // SHA-512 digest and the notes are not passed to the signer, so changing them leaves the
    // signature valid.
    std::string v = version;
    while (!v.empty() && v.front() == 'v') v.erase(v.begin());
    j["sig"] = signer.sign(v, package.size(), sha256_of(package));
    return j;
}

// Time that moves only when somebody sleeps on it (or the test moves it).
class FakeUpdaterClock final : public updater::UpdaterClock {
public:
    explicit FakeUpdaterClock(std::int64_t unix = 1700000000) : unix_(unix) {}
    std::chrono::steady_clock::time_point steady_now() override {
        std::lock_guard lock(mutex_);
        return steady_;
    }
    std::int64_t unix_seconds() override {
        std::lock_guard lock(mutex_);
        return unix_;
    }
    void sleep_for(std::chrono::milliseconds d, updater::SleepInterrupt* interrupt) override {
        // An interrupt that has already stopped makes the sleep return at once: time stands still,
        // the sleep is not counted and the hook does not run.
        if (interrupt && interrupt->stopped()) return;
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            advance_locked(d);
            ++sleeps_;
            // The hook is copied under the lock and called after it is released. It can therefore
            // call this clock itself; under the lock that would deadlock, as the mutex is not
            // recursive.
            hook = on_sleep_;
        }
        if (hook) hook();
    }
    void advance(std::chrono::milliseconds d) {
        std::lock_guard lock(mutex_);
        advance_locked(d);
    }
    // Moves only the wall clock (a changed system time).
    void jump_wall(std::int64_t seconds) {
        std::lock_guard lock(mutex_);
        unix_ += seconds;
        wall_jumped_ += seconds;
    }
    // Leaves the steady clock and the collected milliseconds alone. After advancing 400 ms,
    // set_unix(100) and another 600 ms give 101.
    void set_unix(std::int64_t unix) {
        std::lock_guard lock(mutex_);
        unix_ = unix;
    }
    // Measured on the steady clock, so jump_wall and set_unix do not change it.
    std::chrono::milliseconds elapsed() {
        std::lock_guard lock(mutex_);
        return std::chrono::duration_cast<std::chrono::milliseconds>(steady_ - start_);
    }
    int sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    void on_sleep(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        on_sleep_ = std::move(hook);
    }

private:
    // The caller holds the mutex. Milliseconds are collected until they make a whole second: two
    // steps of 1500 ms move the wall clock by 1 and then by 2 seconds, where rounding each step
    // down would lose one.
    void advance_locked(std::chrono::milliseconds d) {
        steady_ += d;
        sub_ms_ += d.count();
        unix_ += sub_ms_ / 1000;
        sub_ms_ %= 1000;
    }
    std::mutex mutex_;
    const std::chrono::steady_clock::time_point start_{std::chrono::hours(1000)};
    std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
    std::int64_t unix_;
    std::int64_t sub_ms_ = 0;
    std::int64_t wall_jumped_ = 0;
    int sleeps_ = 0;
    std::function<void()> on_sleep_;
};

// A launcher whose outcome the test scripts.
class FakeInstallerLauncher final : public platform::launcher::InstallerLauncher {
public:
    // By default the installer starts and never ends.
    struct Script {
        enum Kind { Declined, Failed, Started, StartedWithoutProcess } kind = Started;
        // For a started installer: after how many polls it ends (none: never), and how.
        std::optional<int> ends_after_polls;
        std::optional<std::int32_t> exit_code = 0;
    };
    struct Process final : platform::launcher::InstallerProcess {
        Script script;
        int polls = 0;
        std::shared_ptr<std::atomic<bool>> kept;
        std::optional<platform::launcher::InstallerEnd> poll() override {
            ++polls;
            // The count is of polls that still find it running: with 2, the first two answer
            // nothing and the third reports the end; with 0 the first poll does.
            if (script.ends_after_polls && polls > *script.ends_after_polls) return platform::launcher::InstallerEnd{script.exit_code};
            return std::nullopt;
        }
        void keep_program() override { kept->store(true); }
    };

    Script script;
    std::vector<platform::launcher::InstallRequest> requests;
    // Shared with each process, so the test can read it after the process object is gone. No
    // launch resets it.
    std::shared_ptr<std::atomic<bool>> kept = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> during_launch;

    base::Result<std::unique_ptr<platform::launcher::InstallerProcess>, platform::launcher::LaunchFailure> launch(
        const platform::launcher::InstallRequest& request) override {
        // Recorded before the outcome is chosen, so declined and failed launches are listed too.
        requests.push_back(request);
        // Runs before the script is read, so the hook can still change the outcome of this very
        // launch.
        if (during_launch) during_launch();
        switch (script.kind) {
            case Script::Declined: return base::Err{platform::launcher::LaunchFailure{platform::launcher::LaunchFailure::Declined, "reddedildi"}};
            case Script::Failed: return base::Err{platform::launcher::LaunchFailure{platform::launcher::LaunchFailure::Failed, "pkexec bulunamadı"}};
            // A successful result that holds a null pointer: the installer started, but there is
            // nothing to poll.
            case Script::StartedWithoutProcess: return std::unique_ptr<platform::launcher::InstallerProcess>();
            case Script::Started: break;
        }
        auto p = std::make_unique<Process>();
        // The process gets its own copy; later changes to the launcher's script do not reach it.
        p->script = script;
        p->kept = kept;
        return std::unique_ptr<platform::launcher::InstallerProcess>(std::move(p));
    }
};

}  // namespace ryn::testing
