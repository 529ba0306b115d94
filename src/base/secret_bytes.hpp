#pragma once
// A byte buffer for secrets: its contents are overwritten with zeros before the memory goes back,
// whether the buffer is destroyed, reassigned or resized.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ryn::base {

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);
    explicit SecretBytes(std::span<const std::uint8_t> bytes);
    SecretBytes(const SecretBytes& other);
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    std::span<std::uint8_t> span() noexcept { return bytes_; }
    std::span<const std::uint8_t> span() const noexcept { return bytes_; }
    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }

    // Wipes the old contents, then holds `size` zero bytes.
    void assign_zeros(std::size_t size);
    // Wipes and empties the buffer.
    void clear() noexcept;
    // An ordinary copy that is no longer wiped for the caller; for handing to APIs that take
    // std::vector (the caller owns the duty of care from then on).
    std::vector<std::uint8_t> copy_out() const { return bytes_; }

    friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept;

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace ryn::base
