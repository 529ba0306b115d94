#pragma once
// Turns one batch of remote input into one injection: absolute moves inside the shared monitor,
// buttons, wheels and keys by scan code. It keeps what it believes is pressed, so that a release
// that did not go out is sent first next time and everything can be released at the end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/input/input_backend.hpp"
#include "wire/input_event.hpp"

namespace ryn::host::input {

// The monitor absolute moves map onto: one by name, or the primary one.
struct MonitorTarget {
    std::optional<std::string> name;
};

// Result of one injection. The order gives the index of the input block reason.
enum class InjectOutcome : std::uint8_t { Blocked = 0, ElevatedWindow = 1, Unsupported = 2, Done = 3 };

class Injector {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    Injector(platform::input::InputBackend& backend, MonitorTarget target, Clock clock = {});
    ~Injector();
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;

    InjectOutcome translate_input_events(const std::vector<wire::InputEvent>& batch);
    InjectOutcome inject_input(std::vector<platform::input::InjectAction> actions);
    InjectOutcome release_all_pressed();

    // Pressed buttons plus pressed keys.
    std::size_t held() const;
    const std::vector<platform::input::InjectAction>& pending_releases() const { return pending_; }

    bool release_on_drop = true;

private:
    struct Geometry {
        platform::input::MonitorRect desktop;
        platform::input::MonitorRect monitor;
    };
    std::optional<Geometry> geometry();
    void account(const platform::input::InjectAction& action);
    bool still_pressed(const platform::input::InjectAction& release) const;

    platform::input::InputBackend& backend_;
    MonitorTarget target_;
    Clock clock_;
    std::vector<platform::input::InjectAction> pending_;
    std::optional<std::pair<Geometry, std::chrono::steady_clock::time_point>> cache_;
    std::set<std::pair<std::uint16_t, bool>> pressed_keys_;
    std::uint8_t pressed_buttons_ = 0;
};

// The desktop pixel for a fraction of the monitor (moves), or nothing when the value is not a
// finite number between 0 and 1.
std::optional<std::int32_t> monitor_fraction_to_pixel(double fraction, std::int32_t monitor_start,
                                                      std::int32_t monitor_length, std::int32_t desktop_start,
                                                      std::int32_t desktop_length);

}  // namespace ryn::host::input
