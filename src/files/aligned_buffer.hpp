#pragma once
// A fixed block of memory whose start lies on a page boundary, as writes that bypass the page
// cache require of the memory they take their bytes from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>

namespace ryn::files {

inline constexpr std::size_t kDirectAlignment = 4096;

class AlignedBuffer {
public:
    AlignedBuffer() = default;
    // `size` bytes (rounded up to the alignment); throws std::bad_alloc when memory is short.
    explicit AlignedBuffer(std::size_t size) : size_((size + kDirectAlignment - 1) / kDirectAlignment * kDirectAlignment) {
        void* p = std::aligned_alloc(kDirectAlignment, size_);
        if (!p && size_ > 0) throw std::bad_alloc();
        data_.reset(static_cast<std::uint8_t*>(p));
    }

    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::span<std::uint8_t> span() { return {data_.get(), size_}; }

private:
    struct Free {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, Free> data_;
    std::size_t size_ = 0;
};

}  // namespace ryn::files
