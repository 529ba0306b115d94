#pragma once
// A desktop for hosting control that records every event, tooltip and attention request in
// call order.

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/hosting/hosting_desktop.hpp"

namespace ryn::testing {

class FakeHostingDesktop final : public app::hosting::HostingDesktop {
public:
    void emit(std::string_view name, std::string payload_json) override {
        if (before_emit) before_emit(name, payload_json);
        std::lock_guard lock(mutex);
        if (!throw_on.empty() && name == throw_on) throw std::runtime_error("masaüstü hatası");
        events.emplace_back(std::string(name), std::move(payload_json));
    }
    void set_tray_tooltip(std::string text) override {
        std::lock_guard lock(mutex);
        tooltips.push_back(std::move(text));
    }
    void bring_forward_for_consent(bool known_device) override {
        std::lock_guard lock(mutex);
        brought_forward.push_back(known_device);
    }

    // Payloads of the events with this name, in order.
    std::vector<std::string> payloads(std::string_view name) {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& [n, p] : events) {
            if (n == name) out.push_back(p);
        }
        return out;
    }
    std::string last_tooltip() {
        std::lock_guard lock(mutex);
        return tooltips.empty() ? std::string() : tooltips.back();
    }
    void clear() {
        std::lock_guard lock(mutex);
        events.clear();
        tooltips.clear();
        brought_forward.clear();
    }

    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::string> tooltips;
    std::vector<bool> brought_forward;
    std::string throw_on;  // an event name whose emit fails with an exception
    // Runs first in every emit, outside the lock (a test may hold the emitting thread here). Set
    // before anything emits.
    std::function<void(std::string_view name, const std::string& payload)> before_emit;
};

}  // namespace ryn::testing
