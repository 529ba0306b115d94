#include "logs/data_folder.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace ryn::logs {

namespace {

struct Recorded {
    std::filesystem::path data_dir;
    std::filesystem::path logs_dir;
};

// Published once through an atomic pointer, so readers need no lock (the crash handlers read it).
std::atomic<const Recorded*> g_recorded{nullptr};
std::mutex g_record_mutex;

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir_from_env() {
    if (auto xdg = env_text("XDG_DATA_HOME")) {
        std::filesystem::path base(*xdg);
        // The XDG rules say a relative value is to be ignored.
        if (base.is_absolute()) return base / kAppFolderName;
    }
    if (auto home = env_text("HOME")) {
        return std::filesystem::path(*home) / ".local" / "share" / kAppFolderName;
    }
    return std::nullopt;
}

void record_data_dir(const std::filesystem::path& data_dir) {
    std::lock_guard lock(g_record_mutex);
    if (g_recorded.load(std::memory_order_acquire) != nullptr) return;
    // Lives until the process ends: readers may hold the pointer at any time.
    auto* recorded = new Recorded{data_dir, data_dir / "logs"};
    g_recorded.store(recorded, std::memory_order_release);
}

std::optional<std::filesystem::path> recorded_data_dir() {
    const Recorded* r = g_recorded.load(std::memory_order_acquire);
    if (r == nullptr) return std::nullopt;
    return r->data_dir;
}

std::optional<std::filesystem::path> recorded_logs_dir() {
    const Recorded* r = g_recorded.load(std::memory_order_acquire);
    if (r == nullptr) return std::nullopt;
    return r->logs_dir;
}

std::optional<std::filesystem::path> current_data_dir() {
    if (auto d = recorded_data_dir()) return d;
    return app_data_dir_from_env();
}

std::optional<std::filesystem::path> current_logs_dir() {
    if (auto d = recorded_logs_dir()) return d;
    if (auto d = app_data_dir_from_env()) return *d / "logs";
    return std::nullopt;
}

}  // namespace ryn::logs
