#pragma once
// Frame rate and bit rate of the capture job by the chosen quality and the viewer's route.

#include <cstdint>
#include <optional>
#include <string>

#include "app/settings/settings.hpp"
#include "host/admission/net_address.hpp"

namespace ryn::app::hosting {

struct VideoTargets {
    std::uint32_t fps = 30;
    std::uint32_t bitrate = 3000000;
    friend bool operator==(const VideoTargets&, const VideoTargets&) = default;
};

enum class ViewerRoute { Relayed, LocalNetwork, InternetDirect };

// Without a viewer (also what a session's end restores).
VideoTargets idle_video_targets(settings::VideoQuality quality);
VideoTargets session_video_targets(settings::VideoQuality quality, ViewerRoute route);
bool is_local_network(const asio::ip::address& address);
ViewerRoute route_of(const host::admission::SocketAddress& remote, bool relayed);
const char* route_name(ViewerRoute route);

}  // namespace ryn::app::hosting
