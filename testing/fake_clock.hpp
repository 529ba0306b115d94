/*
 * Gives tests hand-moved time and short builders for fingerprints and addresses; copies of the
 * clock and the functions from fn() share one instant, so an advance through one shows in the
 * others.
 */
#pragma once
#include <chrono>
#include <memory>

#include "base/host_time.hpp"
#include "host/admission/net_address.hpp"

namespace ryn::testing {

// A monotonic clock that moves only when told to.
struct FakeClock {
    std::shared_ptr<base::Instant> t = std::make_shared<base::Instant>(base::Instant{} + std::chrono::hours(10000));
    base::Instant now() const { return *t; }
    void advance(base::Duration d) { *t += std::chrono::duration_cast<base::Instant::duration>(d); }
    base::NowFn fn() const {
        // Captures the shared pointer, not the clock, so the function stays valid after the
        // FakeClock is gone.
        auto p = t;
        return [p] { return *p; };
    }
};

inline host::admission::Fingerprint fp(std::uint8_t b) {
    host::admission::Fingerprint f{};
    f.fill(b);
    return f;
}

inline host::admission::IpAddress ip(const char* s) { return asio::ip::make_address(s); }

}  // namespace ryn::testing
