#pragma once
// The hardware H.264 encoder: an asynchronous transform, polled for its input requests and ready
// output, fed NV12 pictures that stay with the card.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/encode/software_encoder.hpp"

namespace ryn::media::encode {

struct AdapterId {
    std::uint32_t vendor_id = 0;
    std::uint64_t luid = 0;
};

// "VEN_10DE..." -> 0x10DE; anything else -> nothing.
std::optional<std::uint32_t> parse_vendor_id(std::string_view attribute);
// Buffer size setting for a bit rate: 64000 below 256004, else a quarter of the rate.
std::uint32_t hardware_buffer_size(std::uint32_t bitrate);

class HardwareEncoder {
public:
    static base::Result<std::unique_ptr<HardwareEncoder>, source::EncoderError> create(std::optional<AdapterId> adapter,
                                                                          const EncoderParams& params,
                                                                          platform::encoder::Library* library);
    ~HardwareEncoder();

    // `nv12` holds one picture of the encoder's size.
    base::Result<std::vector<AccessUnit>, source::EncoderError> encode(std::span<const std::uint8_t> nv12);
    base::Status<source::EncoderError> pump_events(std::vector<AccessUnit>& out);

    const std::string& name() const { return name_; }
    bool low_latency() const { return low_latency_; }
    platform::encoder::CodecApi* codec_api() { return codec_; }
    std::uint64_t frames_submitted() const { return frames_submitted_; }
    std::uint64_t frames_output() const { return frames_output_; }
    std::uint64_t allowed_lag() const { return allowed_lag_; }

private:
    HardwareEncoder() = default;
    base::Status<source::EncoderError> build(platform::encoder::Activate& candidate, const EncoderParams& p);

    std::string name_;
    ParameterSetCache cache_;
    std::unique_ptr<platform::encoder::Activate> activate_;
    std::unique_ptr<platform::encoder::Transform> transform_;
    platform::encoder::CodecApi* codec_ = nullptr;
    std::uint64_t frames_submitted_ = 0;
    std::uint64_t frames_output_ = 0;
    std::uint64_t allowed_lag_ = 0;
    std::uint32_t input_stream_ = 0, output_stream_ = 0;
    std::uint32_t width_ = 0, height_ = 0, fps_ = 1;
    std::uint32_t need_input_ = 0;
    std::uint32_t no_output_count_ = 0;
    bool low_latency_ = true;
};

}  // namespace ryn::media::encode
