#pragma once
// A recording stand-in for the application around the viewer engine.

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/commands/front_end_events.hpp"
#include "viewer/viewer_state.hpp"
#include "testing/in_memory_settings.hpp"

namespace ryn::testing {

// Records the front-end events as the shell would send them: name and JSON payload.
class RecordingSink final : public app::commands::EventEmitter {
public:
    base::Status<std::string> emit(std::string_view name, std::string payload) override {
        std::lock_guard lock(mutex);
        if (fail_on && *fail_on == name) {
            fail_on.reset();
            throw std::runtime_error("olay iletilemedi: " + std::string(name));
        }
        events.emplace_back(std::string(name), std::move(payload));
        return base::ok;
    }
    std::vector<std::string> named(std::string_view name) {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto& [n, p] : events)
            if (n == name) out.push_back(p);
        return out;
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    // The next event of this name throws instead of being recorded (a fault in the shell).
    std::optional<std::string> fail_on;
};

// Takes every event and keeps none.
class DiscardingSink final : public viewer::EventSink {
public:
    base::Status<std::string> emit(const viewer::ViewerEvent&) override { return base::ok; }
};

class FakeViewerHost final : public viewer::ViewerHost {
public:
    FakeViewerHost(asio::any_io_executor ex, identity::DeviceIdentity id) : ex_(std::move(ex)), id_(std::move(id)) {}

    viewer::EventSink& events() override {
        if (discard_events) return discarded_;
        return front_end;
    }
    void audit_insert(const viewer::AuditRow& row) override {
        if (discard_events) return;
        std::lock_guard lock(mutex);
        audit.push_back(row);
    }
    identity::SettingsAccess& settings() override { return settings_store; }
    std::string viewer_name() override { return name; }
    const identity::DeviceIdentity& device_identity() override { return id_; }
    std::optional<std::string> downloads_folder() override { return downloads; }
    asio::any_io_executor executor() override { return ex_; }
    rendezvous::RendezvousSetting rendezvous_setting() override {
        std::lock_guard lock(mutex);
        return rendezvous;
    }
    asio::awaitable<void> run_blocking(std::function<void()> work) override {
        work();
        co_return;
    }

    std::vector<viewer::AuditRow> audit_rows() {
        std::lock_guard lock(mutex);
        return audit;
    }

    RecordingSink sink;
    app::commands::FrontEndEventSink front_end{sink};
    InMemorySettings settings_store;
    std::string name = "izleyici";
    std::optional<std::string> downloads;
    std::mutex mutex;
    rendezvous::RendezvousSetting rendezvous{rendezvous::RendezvousSetting::Kind::NotConfigured, std::nullopt};
    std::vector<viewer::AuditRow> audit;
    // Events and audit rows go nowhere: a benchmark measures the viewer, not this recording.
    bool discard_events = false;

private:
    asio::any_io_executor ex_;
    identity::DeviceIdentity id_;
    DiscardingSink discarded_;
};

}  // namespace ryn::testing
