#pragma once
// Datagrams handed to and taken from the kernel joined: one send of many equal-sized datagrams
// (each whole on the wire, the last may be shorter), and one receive of a sender's datagrams that
// arrived together, with the size of each. Linux calls these UDP segmentation and receive
// offload; older C library headers lack the option numbers, so they live here once. Where the
// kernel has neither, every datagram goes and comes on its own.

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace ryn::net::datagram {

#ifdef SOL_UDP
inline constexpr int kSolUdp = SOL_UDP;
#else
inline constexpr int kSolUdp = 17;
#endif
#ifdef UDP_SEGMENT
inline constexpr int kUdpSegment = UDP_SEGMENT;
#else
inline constexpr int kUdpSegment = 103;
#endif
#ifdef UDP_GRO
inline constexpr int kUdpGro = UDP_GRO;
#else
inline constexpr int kUdpGro = 104;
#endif

// Most datagrams one joined send may carry (the kernel's own limit).
inline constexpr std::size_t kMaxJoined = 64;

// Control-message room for the datagram size of one joined send.
inline constexpr std::size_t kSendControlSpace = CMSG_SPACE(sizeof(std::uint16_t));
// Control-message room for what a receive reports (the datagram size, with room to spare).
inline constexpr std::size_t kReceiveControlSpace = CMSG_SPACE(sizeof(int)) * 2;

// Whether the kernel takes joined sends on this socket.
bool can_send_joined(int fd);
// Asks the kernel to hand over a sender's datagrams joined; false where it cannot.
bool receive_joined(int fd);

// Makes `msg` a joined send of datagrams of `size` bytes: `control` (kSendControlSpace bytes,
// aligned for cmsghdr) becomes its control message.
void set_joined_size(msghdr& msg, char* control, std::uint16_t size);
// The datagram size of a joined send set up by set_joined_size, or 0 for a plain send.
std::uint16_t joined_size(const msghdr& msg);

// The size of each datagram in `len` received bytes: the kernel's word when it joined them,
// else the whole length (one datagram). Never 0 for a non-empty receive.
std::size_t received_datagram_size(const msghdr& msg, std::size_t len);

}  // namespace ryn::net::datagram
