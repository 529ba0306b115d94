#pragma once
// The software H.264 encoder: a synchronous transform fed NV12 pictures from memory, giving
// Annex-B access units.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "media/encode/access_unit.hpp"
#include "media/source/errors.hpp"
#include "media/convert/nv12_frame.hpp"
#include "platform/encoder/transform.hpp"

namespace ryn::media::encode {

// One codec property to set, with the name a failure to set it is reported under.
struct CodecSetting {
    const char* name;
    platform::encoder::CodecProperty property;
    std::uint32_t value;
};

struct EncoderParams {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 30;
    std::uint32_t bitrate = 4000000;
    std::uint32_t gop = 1800;
};

inline constexpr const char* kSoftwareEncoderName = "libx264";

// The checks both encoders apply to their parameters.
base::Status<source::EncoderError> check_encoder_params(const EncoderParams& p);

// Sample time and duration (100-ns units) of the picture with this index.
std::int64_t sample_time(std::uint64_t index, std::uint32_t fps);
std::int64_t sample_duration(std::uint32_t fps);

// Text of a failed transform call.
std::string mf_text(const platform::encoder::MfStatus& s);

class SoftwareEncoder {
public:
    static base::Result<std::unique_ptr<SoftwareEncoder>, source::EncoderError> create(const EncoderParams& params,
                                                                          platform::encoder::Library* library);
    ~SoftwareEncoder();

    base::Result<std::vector<AccessUnit>, source::EncoderError> encode(const convert::Nv12Frame& frame);
    base::Status<source::EncoderError> drain(std::vector<AccessUnit>& out);

    platform::encoder::CodecApi* codec_api() { return codec_; }
    std::uint64_t frame_index() const { return frame_index_; }
    bool low_latency() const { return low_latency_; }

private:
    SoftwareEncoder() = default;
    ParameterSetCache cache_;
    std::unique_ptr<platform::encoder::Transform> transform_;
    platform::encoder::CodecApi* codec_ = nullptr;
    std::uint64_t frame_index_ = 0;
    std::uint32_t width_ = 0, height_ = 0, fps_ = 0;
    bool low_latency_ = true;
};

}  // namespace ryn::media::encode
