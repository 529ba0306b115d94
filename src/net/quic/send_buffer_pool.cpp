/*
 * Lends out send buffers: copy() takes a spare one for a large write, and give_back() keeps it for
 * the next, up to the count set by limit().
 */
#include "net/quic/send_buffer_pool.hpp"

namespace ryn::net::quic::detail {

void SendBufferPool::limit(std::size_t keep_bytes) {
    // Rounds down: 1,000,000 bytes allow 3 spare buffers.
    keep_ = keep_bytes / kBufferBytes;
    if (spare_.size() > keep_) spare_.resize(keep_);
}

std::vector<std::uint8_t> SendBufferPool::copy(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> buffer;
    if (bytes.size() >= kPooledFrom && bytes.size() <= kBufferBytes) {
        if (!spare_.empty()) {
            buffer = std::move(spare_.back());
            spare_.pop_back();
        } else {
            buffer.reserve(kBufferBytes);
        }
    }
    buffer.assign(bytes.begin(), bytes.end());
    return buffer;
}

void SendBufferPool::give_back(std::vector<std::uint8_t>&& buffer) {
    // The capacity tells pooled buffers from small ones.
    if (buffer.capacity() != kBufferBytes || spare_.size() >= keep_) return;
    buffer.clear();
    spare_.push_back(std::move(buffer));
}

}  // namespace ryn::net::quic::detail
