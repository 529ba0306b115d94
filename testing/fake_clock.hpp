#pragma once
#include <chrono>
#include <memory>

#include "base/host_time.hpp"
#include "host/admission/net_address.hpp"

namespace ryn::host::testing {

// A monotonic clock that moves only when told to.
struct FakeClock {
    std::shared_ptr<Instant> t = std::make_shared<Instant>(Instant{} + std::chrono::hours(10000));
    Instant now() const { return *t; }
    void advance(Duration d) { *t += std::chrono::duration_cast<Instant::duration>(d); }
    NowFn fn() const {
        auto p = t;
        return [p] { return *p; };
    }
};

inline Fingerprint fp(std::uint8_t b) {
    Fingerprint f{};
    f.fill(b);
    return f;
}

inline IpAddress ip(const char* s) { return asio::ip::make_address(s); }

}  // namespace ryn::host::testing
