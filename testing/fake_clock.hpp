#pragma once
#include <chrono>
#include <memory>

#include "base/host_time.hpp"
#include "host/admission/net_address.hpp"

namespace ryn::testing {

// A monotonic clock that moves only when told to.
struct FakeClock {
    std::shared_ptr<host::Instant> t = std::make_shared<host::Instant>(host::Instant{} + std::chrono::hours(10000));
    host::Instant now() const { return *t; }
    void advance(host::Duration d) { *t += std::chrono::duration_cast<host::Instant::duration>(d); }
    host::NowFn fn() const {
        auto p = t;
        return [p] { return *p; };
    }
};

inline host::Fingerprint fp(std::uint8_t b) {
    host::Fingerprint f{};
    f.fill(b);
    return f;
}

inline host::IpAddress ip(const char* s) { return asio::ip::make_address(s); }

}  // namespace ryn::testing
