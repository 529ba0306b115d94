#pragma once
// The card's BGRA -> NV12 video processor. The screen arrives in memory, so it converts on the
// processor with the same banded converter as the software path (bgra_to_nv12.hpp): full-range
// RGB in, BT.709 limited range out, a larger input cropped from its top-left corner, never
// scaled. Tests can make each step fail.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace ryn::platform::convert {

// The processor's input: a picture the caller keeps alive for the call (the captured texture, or
// its copy). `format` is the texture format code; the processor reads 8-bit B, G, R, A only.
inline constexpr std::uint32_t kInputFormatBgra = 87;
struct InputPicture {
    std::span<const std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    std::uint32_t format = kInputFormatBgra;
};

// An NV12 picture held by the "card": luma plane then interleaved Cb/Cr, stride = width.
struct Nv12Texture {
    std::vector<std::uint8_t> data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct GpuFaults {
    std::atomic<bool> no_video_device{false};
    std::atomic<bool> no_format_support{false};
    std::atomic<bool> fail_processor{false};
    std::atomic<bool> refuse_input_view{false};  // the frame texture cannot be used directly
    std::atomic<bool> fail_blt{false};
};

class VideoProcessor {
public:
    // Error: the failed step's text ("video aygıtı yok: ...", "ekran kartı BGRA→NV12 dönüşümünü
    // desteklemiyor", "video işlemcisi: ...").
    static base::Result<std::unique_ptr<VideoProcessor>, std::string> create(std::uint32_t input_width,
                                                                       std::uint32_t input_height,
                                                                       std::uint32_t output_width,
                                                                       std::uint32_t output_height,
                                                                       std::shared_ptr<GpuFaults> faults = nullptr);
    // Whether the texture can be the processor's input as it is (else an intermediate copy).
    base::Status<std::string> check_input_view(const InputPicture& picture) const;
    // Converts `input` into `output` (allocated to the output size on first use).
    base::Status<std::string> blt(const InputPicture& input, Nv12Texture& output) const;

    std::uint32_t input_width() const { return in_w_; }
    std::uint32_t input_height() const { return in_h_; }

private:
    VideoProcessor() = default;
    std::uint32_t in_w_ = 0, in_h_ = 0, out_w_ = 0, out_h_ = 0;
    std::shared_ptr<GpuFaults> faults_;
};

}  // namespace ryn::platform::convert
