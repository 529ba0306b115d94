/*
 * Gives pipeline tests three helpers: a recorder of the log lines written while it lives, a clock
 * whose time can be shifted, and a capture platform that uses the loaded encoder library.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "media/pipeline/capture_handle.hpp"
#include "testing/host/fake_capture_backend.hpp"
#include "testing/host/fake_encoder_transform.hpp"

namespace ryn::testing {

// Collects log lines for the test's life.
struct LogCapture {
    std::mutex m;
    std::vector<std::string> lines;
    // Runs parallel to `lines`: both grow under one hold of `m`, so `levels[i]` is the level of
    // `lines[i]`.
    std::vector<base::LogLevel> levels;
    LogCapture() {
        // The sink keeps `this`, so the object must stay at its address until the destructor
        // installs an empty set of sinks.
        base::install_log_sinks({.event = [this](base::LogLevel level, std::string_view, std::string_view t) {
            std::lock_guard l(m);
            lines.emplace_back(t);
            levels.push_back(level);
        }});
    }
    ~LogCapture() { base::install_log_sinks({}); }
    int count(std::string_view part) {
        std::lock_guard l(m);
        int n = 0;
        // Adds one for a matching line, however often `part` occurs in it.
        for (auto& s : lines) n += s.find(part) != std::string::npos;
        return n;
    }
    // Lines holding `part` that were written at `level`.
    int count(std::string_view part, base::LogLevel level) {
        std::lock_guard l(m);
        int n = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) n += levels[i] == level && lines[i].find(part) != std::string::npos;
        return n;
    }
};

// A clock that tests can move forward.
struct TestClock {
    std::shared_ptr<std::atomic<std::int64_t>> offset_ns = std::make_shared<std::atomic<std::int64_t>>(0);
    std::function<media::pipeline::CaptureClock::time_point()> fn() const {
        // The returned function shares the offset, so it outlives this object and sees later
        // advances: two of 5 ms make it read now() + 10 ms.
        auto o = offset_ns;
        return [o] { return media::pipeline::CaptureClock::now() + std::chrono::nanoseconds(o->load()); };
    }
    void advance(std::chrono::nanoseconds d) { *offset_ns += d.count(); }
};

inline media::pipeline::CapturePlatform pattern_platform() {
    media::pipeline::CapturePlatform p;
    p.encoders = *platform::encoder::load_library();
    return p;
}

}  // namespace ryn::testing
