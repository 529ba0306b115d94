/*
 * Chooses a frame rate and bit rate from the quality setting and, once there is a viewer, from how
 * that viewer is reached. The relayed flag and the remote address give a route, and the route
 * selects a table whose entries stand in the order index_of returns. A viewer connected directly
 * over the internet gets the same numbers as when nobody is watching.
 */
#include "app/hosting/video_targets.hpp"

namespace ryn::app::hosting {

namespace {

std::size_t index_of(settings::VideoQuality q) {
    switch (q) {
    case settings::VideoQuality::Low: return 0;
    case settings::VideoQuality::Balanced: return 1;
    case settings::VideoQuality::High: return 2;
    }
    // A value outside the enumerators counts as Balanced, which also keeps the index within the
    // three-entry tables.
    return 1;
}

}  // namespace

VideoTargets idle_video_targets(settings::VideoQuality quality) {
    constexpr VideoTargets t[] = {{15, 1500000}, {30, 3000000}, {30, 6000000}};
    return t[index_of(quality)];
}

VideoTargets session_video_targets(settings::VideoQuality quality, ViewerRoute route) {
    // Over a relay, High gains nothing over Balanced: both stay at 30 frames and 3000000.
    constexpr VideoTargets relayed[] = {{15, 1500000}, {30, 3000000}, {30, 3000000}};
    constexpr VideoTargets local[] = {{30, 4000000}, {60, 15000000}, {60, 25000000}};
    switch (route) {
    case ViewerRoute::Relayed: return relayed[index_of(quality)];
    case ViewerRoute::LocalNetwork: return local[index_of(quality)];
    case ViewerRoute::InternetDirect: return idle_video_targets(quality);
    }
    return idle_video_targets(quality);
}

bool is_local_network(const asio::ip::address& address) {
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        if (v6.is_v4_mapped()) return is_local_network(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
        const auto b = v6.to_bytes();
        if (v6.is_loopback()) return true;
        if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
        return (b[0] & 0xFE) == 0xFC;                            // fc00::/7
    }
    const auto b = address.to_v4().to_bytes();
    // The mask covers 172.16 to 172.31: 20 & 0xF0 is 16 and matches, 32 & 0xF0 is 32 and does not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || b[0] == 127;
}

ViewerRoute route_of(const host::admission::SocketAddress& remote, bool relayed) {
    // The flag is tested first, so a relayed viewer is never classed by its address, even a local
    // one.
    if (relayed) return ViewerRoute::Relayed;
    return is_local_network(remote.address()) ? ViewerRoute::LocalNetwork : ViewerRoute::InternetDirect;
}

const char* route_name(ViewerRoute route) {
    switch (route) {
    case ViewerRoute::Relayed: return "aktarıcı";
    case ViewerRoute::LocalNetwork: return "yerel ağ";
    case ViewerRoute::InternetDirect: return "internet, doğrudan";
    }
    return "";
}

}  // namespace ryn::app::hosting
