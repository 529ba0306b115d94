#pragma once
// The built-in rendezvous server and its key fingerprint, used when the settings name none.

#include <cstdint>
#include <string_view>

namespace ryn::app {

inline constexpr std::string_view kDefaultRendezvousServer = "bulusma.t-vano.net:47625";
inline constexpr std::string_view kDefaultRendezvousFingerprint =
    "5c1e0a7d3b9f42e6a8d1c4b7e0f3a6d9c2b5e8f1a4d7c0b3e6f9a2d5c8b1e4f7";
inline constexpr std::uint16_t kDefaultRendezvousPort = 47625;

}  // namespace ryn::app
