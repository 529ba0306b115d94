#pragma once
// What a viewer session knows from the start: how the host was reached and the picture the host
// announced.

#include <cstdint>
#include <string_view>

namespace ryn::viewer::session {

// How the host was reached.
enum class ConnectRoute : std::uint8_t { direct = 0, local = 1, relay = 2 };
// "direct", "local" or "relay".
std::string_view route_label(ConnectRoute route);

struct VideoInfoView {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t fps = 0;
};

}  // namespace ryn::viewer::session
