#include "wire/cbor/writer.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace ryn::wire::cbor {

void Writer::head(Major major, std::uint64_t arg) {
    auto ib = static_cast<std::uint8_t>(static_cast<unsigned>(major) << 5);
    auto& o = *out_;
    if (arg < 24) {
        o.push_back(static_cast<std::uint8_t>(ib | arg));
        return;
    }
    int n;
    if (arg < 0x100) {
        o.push_back(ib | 24);
        n = 1;
    } else if (arg < 0x10000) {
        o.push_back(ib | 25);
        n = 2;
    } else if (arg < 0x100000000ULL) {
        o.push_back(ib | 26);
        n = 4;
    } else {
        o.push_back(ib | 27);
        n = 8;
    }
    for (int i = n - 1; i >= 0; --i) o.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
}

void Writer::sint(std::int64_t value) {
    if (value < 0) {
        // -1 - n without overflow: the bitwise complement.
        head(Major::Negative, ~static_cast<std::uint64_t>(value));
    } else {
        head(Major::Unsigned, static_cast<std::uint64_t>(value));
    }
}

void Writer::text(std::string_view utf8) {
    head(Major::Text, utf8.size());
    out_->insert(out_->end(), utf8.begin(), utf8.end());
}

void Writer::bytes(std::span<const std::uint8_t> data) {
    head(Major::Bytes, data.size());
    out_->insert(out_->end(), data.begin(), data.end());
}

void Writer::simple(std::uint8_t value) {
    if (value < 24) {
        out_->push_back(static_cast<std::uint8_t>(0xE0 | value));
    } else {
        out_->push_back(0xF8);
        out_->push_back(value);
    }
}

void Writer::float16_bits(std::uint16_t bits) {
    out_->push_back(0xF9);
    out_->push_back(static_cast<std::uint8_t>(bits >> 8));
    out_->push_back(static_cast<std::uint8_t>(bits));
}

void Writer::float32(float value) {
    auto bits = std::bit_cast<std::uint32_t>(value);
    out_->push_back(0xFA);
    for (int i = 3; i >= 0; --i) out_->push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void Writer::float64_full(double value) {
    auto bits = std::bit_cast<std::uint64_t>(value);
    out_->push_back(0xFB);
    for (int i = 7; i >= 0; --i) out_->push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void Writer::float64(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const std::uint16_t half = double_to_half(value);
    if (std::bit_cast<std::uint64_t>(half_to_double(half)) == bits) {
        float16_bits(half);
        return;
    }
    const auto single = static_cast<float>(value);
    if (std::bit_cast<std::uint64_t>(static_cast<double>(single)) == bits) {
        float32(single);
        return;
    }
    float64_full(value);
}

double half_to_double(std::uint16_t h) noexcept {
    const unsigned sign = h >> 15;
    const unsigned exp = (h >> 10) & 0x1F;
    const unsigned mant = h & 0x3FF;
    double v;
    if (exp == 0) {
        v = std::ldexp(static_cast<double>(mant), -24);
    } else if (exp == 31) {
        if (mant == 0) {
            v = INFINITY;
        } else {
            // Keep the payload bits: binary64 NaN with the half mantissa in the top bits.
            std::uint64_t bits = (std::uint64_t{0x7FF} << 52) | (static_cast<std::uint64_t>(mant) << 42);
            v = std::bit_cast<double>(bits);
        }
    } else {
        v = std::ldexp(static_cast<double>(mant | 0x400), static_cast<int>(exp) - 25);
    }
    return sign ? -v : v;
}

std::uint16_t double_to_half(double value) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000);
    const int exp = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t mant = bits & 0xFFFFFFFFFFFFFULL;
    if (exp == 0x7FF) {
        if (mant == 0) return sign | 0x7C00;
        // NaN: keep the top mantissa bits, and stay a NaN.
        auto m = static_cast<std::uint16_t>(mant >> 42);
        return static_cast<std::uint16_t>(sign | 0x7C00 | (m ? m : 0x200));
    }
    if (exp == 0 && mant == 0) return sign;
    // Unbiased exponent and full significand with the hidden bit.
    int e = exp - 1023;
    std::uint64_t sig = exp ? (mant | (1ULL << 52)) : mant;
    if (exp == 0) e = -1022;
    // Value = sig * 2^(e-52). Half normal: e in [-14, 15] with 10 fraction bits.
    if (e > 15) return sign | 0x7C00;
    int shift;  // how many low bits of sig to drop
    std::uint16_t hexp;
    if (e >= -14) {
        shift = 52 - 10;
        hexp = static_cast<std::uint16_t>(e + 15);
    } else {
        // Subnormal half: value = m * 2^-24.
        shift = 52 - 10 + (-14 - e);
        hexp = 0;
        if (shift > 63) return sign;  // far below the smallest subnormal: rounds to zero
    }
    std::uint64_t kept = sig >> shift;
    const std::uint64_t rest = sig & ((1ULL << shift) - 1);
    const std::uint64_t halfway = 1ULL << (shift - 1);
    if (rest > halfway || (rest == halfway && (kept & 1))) ++kept;
    if (hexp == 0) {
        // kept may have rounded up into the smallest normal, which the encoding handles itself.
        return static_cast<std::uint16_t>(sign | kept);
    }
    // kept holds the hidden bit at position 10; rounding may carry into position 11.
    if (kept >= (1u << 11)) {
        kept >>= 1;
        ++hexp;
        if (hexp >= 31) return sign | 0x7C00;
    }
    return static_cast<std::uint16_t>(sign | (hexp << 10) | (kept & 0x3FF));
}

}  // namespace ryn::wire::cbor
