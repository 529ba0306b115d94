/*
 * Checks the helpers that let one system call carry several UDP datagrams of equal size. The size
 * travels in a control message: set_joined_size writes it for a send, and received_datagram_size
 * reads it after a receive so that the buffer can be split again. The first tests work on
 * hand-built messages; the last one sends over real loopback sockets and needs a kernel that
 * supports both directions.
 */
#include "net/datagram/joined_datagrams.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace ryn::net::datagram {
namespace {

// A control message as the kernel writes it for a joined receive.
struct ReceivedControl {
    // Aligned because the CMSG macros treat the start of these bytes as a cmsghdr.
    alignas(cmsghdr) char bytes[kReceiveControlSpace]{};
};

// The result points into c, so c must outlive it.
msghdr with_received_size(ReceivedControl& c, int level, int type, int value) {
    msghdr msg{};
    msg.msg_control = c.bytes;
    // Must be set before CMSG_FIRSTHDR, which returns null when the length is too small for a
    // header.
    msg.msg_controllen = CMSG_SPACE(sizeof(int));
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = level;
    cm->cmsg_type = type;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE above includes.
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &value, sizeof value);
    return msg;
}

TEST(JoinedDatagrams, SendSizeIsWrittenAndReadBack) {
    // Left uninitialised, so set_joined_size has to write the whole header itself.
    alignas(cmsghdr) char control[kSendControlSpace];
    msghdr msg{};
    EXPECT_EQ(joined_size(msg), 0u);  // a plain send
    set_joined_size(msg, control, 1200);
    EXPECT_EQ(msg.msg_control, control);
    EXPECT_EQ(msg.msg_controllen, kSendControlSpace);
    EXPECT_EQ(CMSG_FIRSTHDR(&msg)->cmsg_level, kSolUdp);
    EXPECT_EQ(CMSG_FIRSTHDR(&msg)->cmsg_type, kUdpSegment);
    EXPECT_EQ(joined_size(msg), 1200u);
}

TEST(JoinedDatagrams, ReceivedSizeComesFromTheKernelsWordOrIsTheWholeLength) {
    // The kernel's value counts only at UDP level, with type kUdpGro and when it is not zero;
    // otherwise the whole length is one datagram. An empty datagram gives 1 and not 0, so the
    // result can serve as a loop step.
    struct Case {
        const char* what;
        int level, type, value;
        std::size_t len, expected;
    };
    const Case cases[] = {
        {"joined by the kernel", kSolUdp, kUdpGro, 1200, 5000, 1200},
        {"joined size of zero", kSolUdp, kUdpGro, 0, 5000, 5000},
        {"another message", SOL_SOCKET, 99, 1200, 5000, 5000},
        {"another UDP option", kSolUdp, kUdpSegment, 1200, 5000, 5000},
        {"empty datagram", kSolUdp, kUdpGro, 0, 0, 1},
    };
    for (const auto& c : cases) {
        ReceivedControl control;
        const msghdr msg = with_received_size(control, c.level, c.type, c.value);
        EXPECT_EQ(received_datagram_size(msg, c.len), c.expected) << c.what;
    }
    msghdr none{};
    EXPECT_EQ(received_datagram_size(none, 700), 700u);
}

// The port stays 0, so the kernel picks a free one. The caller closes the descriptor.
int loopback_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // With this receive timeout a lost datagram makes recvmsg fail after 10 seconds instead of
    // blocking the test forever.
    timeval patience{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    return fd;
}

TEST(JoinedDatagrams, OneJoinedSendOverLoopbackArrivesAsTheSameDatagrams) {
    const int sender = loopback_socket(), receiver = loopback_socket();
    ASSERT_GE(sender, 0);
    ASSERT_GE(receiver, 0);
    ASSERT_TRUE(can_send_joined(sender));
    ASSERT_TRUE(receive_joined(receiver));
    // Filled by getsockname with the port the kernel chose for the receiver.
    sockaddr_in to{};
    socklen_t to_len = sizeof to;
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &to_len);

    // Five datagrams of 1000 bytes and a shorter last one, each with its own content.
    constexpr std::uint16_t kSize = 1000;
    std::vector<std::uint8_t> bytes(5 * kSize + 300);
    // Datagram k starts with the byte 7k (0, 7, 14, 21, 28, 35), so swapped datagrams do not
    // compare equal.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i / kSize * 31 + i);
    iovec iov{bytes.data(), bytes.size()};
    alignas(cmsghdr) char control[kSendControlSpace];
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = to_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    set_joined_size(msg, control, kSize);
    // One call takes all 5300 bytes; the control message makes them six datagrams.
    ASSERT_EQ(::sendmsg(sender, &msg, 0), static_cast<ssize_t>(bytes.size()));

    // Joined or one by one, as the kernel likes: split by the reported size, the same datagrams.
    std::vector<std::vector<std::uint8_t>> got;
    std::size_t total = 0;
    std::vector<std::uint8_t> buf(65536);
    // Counts bytes and not calls, because the number of receives depends on how much the kernel
    // joins.
    while (total < bytes.size()) {
        iovec in{buf.data(), buf.size()};
        // The message and its control buffer are set up anew each round, since recvmsg overwrites
        // msg_controllen.
        ReceivedControl rc;
        msghdr r{};
        r.msg_iov = &in;
        r.msg_iovlen = 1;
        r.msg_control = rc.bytes;
        r.msg_controllen = sizeof rc.bytes;
        const ssize_t n = ::recvmsg(receiver, &r, 0);
        ASSERT_GT(n, 0) << "datagrams missing after " << total << " bytes";
        const std::size_t size = received_datagram_size(r, static_cast<std::size_t>(n));
        // With n = 5300 and size = 1000 the offsets run from 0 to 5000, and the min cuts the last
        // piece to 300 bytes. A datagram that arrives alone passes through once.
        for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += size)
            got.emplace_back(buf.begin() + static_cast<std::ptrdiff_t>(off),
                             buf.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(off + size, n)));
        total += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(got.size(), 6u);
    for (std::size_t k = 0; k < got.size(); ++k) {
        const std::size_t off = k * kSize;
        // For k = 5 the offset is 5000 and 300 bytes remain.
        const std::size_t len = std::min<std::size_t>(kSize, bytes.size() - off);
        EXPECT_EQ(got[k], std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                                                    bytes.begin() + static_cast<std::ptrdiff_t>(off + len)))
            << "datagram " << k;
    }
    ::close(sender);
    ::close(receiver);
}

}  // namespace
}  // namespace ryn::net::datagram
