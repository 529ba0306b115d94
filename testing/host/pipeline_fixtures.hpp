#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "media/source/log.hpp"
#include "media/pipeline/capture_handle.hpp"
#include "testing/host/fake_capture_backend.hpp"
#include "testing/host/fake_encoder_transform.hpp"

namespace ryn::testing {

// Collects log lines for the test's life.
struct LogCapture {
    std::mutex m;
    std::vector<std::string> lines;
    LogCapture() {
        capture::set_log_sink([this](capture::LogLevel, std::string_view, std::string_view t) {
            std::lock_guard l(m);
            lines.emplace_back(t);
        });
    }
    ~LogCapture() { capture::set_log_sink(nullptr); }
    int count(std::string_view part) {
        std::lock_guard l(m);
        int n = 0;
        for (auto& s : lines) n += s.find(part) != std::string::npos;
        return n;
    }
};

// A clock that tests can move forward.
struct TestClock {
    std::shared_ptr<std::atomic<std::int64_t>> offset_ns = std::make_shared<std::atomic<std::int64_t>>(0);
    std::function<capture::CaptureClock::time_point()> fn() const {
        auto o = offset_ns;
        return [o] { return capture::CaptureClock::now() + std::chrono::nanoseconds(o->load()); };
    }
    void advance(std::chrono::nanoseconds d) { *offset_ns += d.count(); }
};

inline capture::CapturePlatform pattern_platform() {
    capture::CapturePlatform p;
    p.encoders = *platform::mf::load_library();
    return p;
}

// Waits (polling) up to `limit` for `pred`.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

}  // namespace ryn::testing
