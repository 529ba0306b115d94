#pragma once
// What a viewer session knows from the start: how the host was reached, the picture the host
// announced, and the clock its tasks read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace ryn::viewer {

// How the host was reached.
enum class ConnectRoute : std::uint8_t { direct = 0, local = 1, relay = 2 };
// "direct", "local" or "relay".
std::string_view route_label(ConnectRoute route);

struct VideoInfoView {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t fps = 0;
};

struct SessionClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace ryn::viewer
