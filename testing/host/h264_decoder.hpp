#pragma once
// Test support: decodes Annex-B access units with libavcodec's H.264 decoder and compares
// pictures by PSNR; starts a private X server for tests that need one.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ryn::testing {

struct DecodedPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> luma;  // width * height
    bool key_frame = false;
    int color_range = 0;  // libavcodec's AVColorRange
    int colorspace = 0;   // libavcodec's AVColorSpace
};

class H264Decoder {
public:
    H264Decoder();
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;
    // Feeds one access unit; returns the pictures that came out (low-delay: usually one).
    std::vector<DecodedPicture> decode(std::span<const std::uint8_t> access_unit);
    int errors() const { return errors_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int errors_ = 0;
};

// Peak signal-to-noise ratio of two equally sized 8-bit planes, in dB (99 when identical).
double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// NAL unit types found in an Annex-B access unit, in order.
std::vector<int> nal_types(std::span<const std::uint8_t> access_unit);

// A private Xvfb server for one test; `display()` is ":N". Not started when Xvfb is missing.
class Xvfb {
public:
    static std::unique_ptr<Xvfb> start(std::uint32_t width = 1280, std::uint32_t height = 720, std::string* why = nullptr);
    ~Xvfb();
    const std::string& display() const { return display_; }

private:
    Xvfb() = default;
    int pid_ = -1;
    std::string display_;
};

}  // namespace ryn::testing
