#pragma once
// The connect line the user types: a nine-digit device number, an IP address with or without a
// port, or a computer name with or without a port. Pure functions: no I/O, no name resolution.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/result.hpp"
#include "viewer/command_error.hpp"
#include "viewer/text.hpp"

namespace ryn::viewer::connect {

inline constexpr std::uint16_t kDefaultSessionPort = 47624;

struct TargetAddress {
    SocketAddr addr;
    friend bool operator==(const TargetAddress&, const TargetAddress&) = default;
};
struct TargetDeviceNumber {
    std::string digits;  // nine digits, the first 1..9
    friend bool operator==(const TargetDeviceNumber&, const TargetDeviceNumber&) = default;
};
struct TargetHostName {
    std::string host;  // lower case, no trailing full stop
    std::uint16_t port = kDefaultSessionPort;
    friend bool operator==(const TargetHostName&, const TargetHostName&) = default;
};

using ConnectTarget = std::variant<TargetAddress, TargetDeviceNumber, TargetHostName>;

namespace target_text {
inline constexpr std::string_view empty = "Bağlanılacak adresi ya da cihaz numarasını yazın.";
inline constexpr std::string_view too_long = "Yazdığınız adres çok uzun.";
inline constexpr std::string_view device = "Cihaz numarası 9 haneli olmalı (ör. 482 913 705).";
inline constexpr std::string_view port = "Bağlantı noktası numarası 1 ile 65535 arasında olmalı.";
inline constexpr std::string_view address = "Bu adrese bağlanılamaz. Karşı bilgisayarın kendi adresini yazın.";
inline constexpr std::string_view unparsed =
    "Bağlanılacak adres anlaşılamadı. 9 haneli cihaz numarasını, bir IP adresini (ör. 10.0.0.5 ya da "
    "10.0.0.5:47624) ya da bilgisayarın adını yazın.";
}  // namespace target_text

base::Result<ConnectTarget, CommandError> parse_connect_target(std::string_view target);

// Refuses addresses that can never name a remote computer; turns an IPv4-mapped IPv6 address into
// its IPv4 address and drops any IPv6 scope.
base::Result<ConnectTarget, CommandError> check_target_address(const SocketAddr& addr);

// (lower-case host, port) or nothing; each caller picks its own message for nothing.
std::optional<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view text,
                                                                     std::uint16_t default_port);

// Parses "a.b.c.d:port" or "[v6%scope]:port" (the standard socket-address literals); the port may
// be 0 here. A numeric scope is accepted and dropped.
std::optional<SocketAddr> parse_socket_addr_literal(std::string_view text);

}  // namespace ryn::viewer::connect
