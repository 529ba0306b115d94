#pragma once
// The updater's one shared record: what it is doing (`UpdateState`, pushed to the front end after
// every change), the verified package waiting to be installed, the notes prepared after an update
// and the listener that sends the state out. One mutex guards all of it; it is held only to read
// or change fields, never across network, file or installer work, and never while the listener
// runs.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ryn::updater {

enum class UpdateStatus : std::uint8_t { bosta = 0, denetleniyor = 1, indiriliyor = 2, hazir = 3, kuruluyor = 4 };

std::string_view status_text(UpdateStatus status);

struct UpdateState {
    UpdateStatus status = UpdateStatus::bosta;
    std::string current_version;
    std::optional<std::string> latest_version;
    std::optional<std::string> available_version;
    std::optional<double> progress_percent;
    std::optional<std::string> error;
    std::optional<std::string> checked_at;
    std::optional<std::string> notes;
};

// The state as the front end receives it, with two flags read from the rest of the application and
// whether this build can update itself at all (a publisher's signing key built in): without one
// the page says so instead of offering checks that can never be trusted.
struct UpdateStateView {
    UpdateState state;
    bool session_active = false;
    bool sharing = false;
    bool configured = true;
};

// {"status","current_version","latest_version","available_version","progress_percent","error",
//  "checked_at","notes","session_active","sharing","configured"}; absent values and a progress
// that is not a finite number are null.
std::string write_update_state_json(const UpdateStateView& view);

struct ReadyPackage {
    std::string version;
    std::filesystem::path path;
    std::array<std::uint8_t, 32> sha256{};
    // What the package's signature was made over, kept so that the installer's privileged side
    // can check the signature again on its own copy.
    std::uint64_t size = 0;
    std::string signature_base64;
};

struct UpdateNotes {
    std::string version;
    std::string previous_version;
    std::string notes;
};

using StateListener = std::function<void(const UpdateState&)>;

class UpdaterShared {
public:
    explicit UpdaterShared(std::string current_version);

    struct Fields {
        UpdateState state;
        std::optional<ReadyPackage> ready_package;
        std::optional<UpdateNotes> post_update_notes;
        std::shared_ptr<const StateListener> state_listener;
        bool notes_pending = false;
        bool keep_startup_error = false;
    };

    // Runs `f` on the fields under the lock; `f` must not wait, touch files or publish.
    template <typename F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(fields_);
    }

    // Changes the fields under the lock, copies the state and takes the listener while still
    // holding it, then calls the listener with the copy after the lock is released.
    template <typename F>
    void change_and_publish(F&& f) {
        UpdateState copy;
        std::shared_ptr<const StateListener> listener;
        {
            std::lock_guard lock(mutex_);
            f(fields_);
            copy = fields_.state;
            listener = fields_.state_listener;
        }
        if (listener && *listener) (*listener)(copy);
    }
    void publish() {
        change_and_publish([](Fields&) {});
    }

    UpdateState snapshot();
    void set_listener(StateListener listener);

private:
    std::mutex mutex_;
    Fields fields_;
};

}  // namespace ryn::updater
