#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ryn::net::quic::detail {

// Buffers for stream bytes that wait for the peer's acknowledgement.
//
// A steady sender queues a quarter of a megabyte at a time and frees it a round trip later. Left
// to the allocator, each such buffer comes back as fresh pages (the allocator hands large blocks
// back to the kernel), and touching them costs a page fault per 4 KiB, as much as the copy itself
// on a virtual machine. Large writes therefore get buffers of one fixed size that return here once
// acknowledged, and are used again. Small writes (control messages) get a buffer of their own
// size: giving them a large one would let many small writes in flight hold far more memory than
// they carry.
class SendBufferPool {
public:
    static constexpr std::size_t kBufferBytes = 256 * 1024;  // the largest piece one buffer holds
    static constexpr std::size_t kPooledFrom = kBufferBytes / 2;

    // At most `keep_bytes` of spare buffers are kept: never more than the send window could have
    // held unacknowledged anyway.
    explicit SendBufferPool(std::size_t keep_bytes = 0) { limit(keep_bytes); }

    void limit(std::size_t keep_bytes);

    // A buffer holding a copy of `bytes` (at most kBufferBytes).
    std::vector<std::uint8_t> copy(std::span<const std::uint8_t> bytes);

    // A buffer whose bytes were acknowledged or dropped.
    void give_back(std::vector<std::uint8_t>&& buffer);

    std::size_t spare_count() const { return spare_.size(); }

private:
    std::size_t keep_ = 0;  // spare buffers kept
    std::vector<std::vector<std::uint8_t>> spare_;
};

}  // namespace ryn::net::quic::detail
