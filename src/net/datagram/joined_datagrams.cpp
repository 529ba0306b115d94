/*
 * Carries datagram sizes through socket control messages: the send side writes one UDP segment
 * entry that joined_size can read back, and the receive side searches the kernel's entries for the
 * size it reports.
 */
#include "net/datagram/joined_datagrams.hpp"

#include <cstring>

namespace ryn::net::datagram {

bool can_send_joined(int fd) {
    int v = 0;
    socklen_t len = sizeof v;
    return ::getsockopt(fd, kSolUdp, kUdpSegment, &v, &len) == 0;
}

bool receive_joined(int fd) {
    int on = 1;
    return ::setsockopt(fd, kSolUdp, kUdpGro, &on, sizeof on) == 0;
}

void set_joined_size(msghdr& msg, char* control, std::uint16_t size) {
    std::memset(control, 0, kSendControlSpace);
    msg.msg_control = control;
    msg.msg_controllen = kSendControlSpace;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = kSolUdp;
    cm->cmsg_type = kUdpSegment;
    // The entry's own length leaves out trailing padding, while msg_controllen above covers the
    // padded space.
    cm->cmsg_len = CMSG_LEN(sizeof size);
    std::memcpy(CMSG_DATA(cm), &size, sizeof size);
}

std::uint16_t joined_size(const msghdr& msg) {
    if (msg.msg_control == nullptr || msg.msg_controllen == 0) return 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(const_cast<msghdr*>(&msg), cm)) {
        if (cm->cmsg_level == kSolUdp && cm->cmsg_type == kUdpSegment && cm->cmsg_len >= CMSG_LEN(sizeof(std::uint16_t))) {
            std::uint16_t size = 0;
            std::memcpy(&size, CMSG_DATA(cm), sizeof size);
            return size;
        }
    }
    return 0;
}

std::size_t received_datagram_size(const msghdr& msg, std::size_t len) {
    std::size_t size = len;
    if (msg.msg_control != nullptr && msg.msg_controllen > 0) {
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(const_cast<msghdr*>(&msg), cm)) {
            if (cm->cmsg_level == kSolUdp && cm->cmsg_type == kUdpGro && cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
                int v = 0;
                std::memcpy(&v, CMSG_DATA(cm), sizeof v);
                // A value of 1200 with len 3000 means datagrams of 1200, 1200 and 600 bytes.
                if (v > 0) size = static_cast<std::size_t>(v);
            }
        }
    }
    // An empty datagram yields 1, so the result can be used as a divisor or a loop step.
    return size == 0 ? 1 : size;
}

}  // namespace ryn::net::datagram
