/*
 * Answers questions about the desktop from plain public fields and keeps a copy of each accepted
 * action, so a test sets the fields, runs the code that injects, then collects the result with
 * take_sent. The mutex covers the recording in send and the draining in take_sent. The settings
 * are ordinary fields, so set them before another thread starts calling in.
 */
#pragma once
// An input backend that records what it is asked to inject: a desktop with named monitors, a
// number of actions it accepts before refusing the rest, and switchable privileged windows.

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/input/input_backend.hpp"

namespace ryn::testing {

class FakeInputBackend final : public platform::input::InputBackend {
public:
    bool supported() override { return is_supported; }
    std::optional<platform::input::MonitorRect> desktop_rect() override {
        ++desktop_lookups;
        return desktop;
    }
    std::optional<platform::input::MonitorRect> monitor_rect(const std::optional<std::string>& name) override {
        ++monitor_lookups;
        // No name and a name missing from monitors both fall back to primary. Clear primary to
        // make the lookup itself answer nothing.
        if (name) {
            auto it = monitors.find(*name);
            if (it != monitors.end()) return it->second;
        }
        return primary;
    }
    std::size_t send(std::span<const platform::input::InjectAction> actions) override {
        std::lock_guard lock(mutex);
        ++calls;
        // The limit applies to each call anew, not to the total: with a limit of 2 and 5 actions,
        // the first 2 are recorded and 2 is returned, and the next call may again take 2. An unset
        // limit accepts everything.
        const std::size_t n = accept_limit ? std::min(*accept_limit, actions.size()) : actions.size();
        sent.insert(sent.end(), actions.begin(), actions.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    bool receiving_window_elevated(platform::input::ReceivingWindow which) override {
        return which == platform::input::ReceivingWindow::Focused ? focused_elevated : pointer_elevated;
    }

    std::vector<platform::input::InjectAction> take_sent() {
        std::lock_guard lock(mutex);
        return std::exchange(sent, {});
    }

    bool is_supported = true;
    std::optional<platform::input::MonitorRect> desktop = platform::input::MonitorRect{0, 0, 1920, 1080};
    std::optional<platform::input::MonitorRect> primary = platform::input::MonitorRect{0, 0, 1920, 1080};
    std::map<std::string, platform::input::MonitorRect> monitors;
    std::optional<std::size_t> accept_limit;
    bool focused_elevated = false;
    bool pointer_elevated = false;
    int desktop_lookups = 0;
    int monitor_lookups = 0;
    int calls = 0;
    std::mutex mutex;
    std::vector<platform::input::InjectAction> sent;
};

}  // namespace ryn::testing
