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

namespace ryn::capture {

struct EncoderParams {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 30;
    std::uint32_t bitrate = 4000000;
    std::uint32_t gop = 1800;
};

inline constexpr const char* kSoftwareEncoderName = "libx264";

// The checks both encoders apply to their parameters.
Status<EncoderError> check_encoder_params(const EncoderParams& p);

// Sample time and duration (100-ns units) of the picture with this index.
std::int64_t sample_time(std::uint64_t index, std::uint32_t fps);
std::int64_t sample_duration(std::uint32_t fps);

// Text of a failed transform call.
std::string mf_text(const platform::mf::MfStatus& s);

class SoftwareEncoder {
public:
    static Result<std::unique_ptr<SoftwareEncoder>, EncoderError> create(const EncoderParams& params,
                                                                          platform::mf::Library* library);
    ~SoftwareEncoder();

    Result<std::vector<AccessUnit>, EncoderError> encode(const Nv12Frame& frame);
    Status<EncoderError> drain(std::vector<AccessUnit>& out);

    platform::mf::CodecApi* codec_api() { return codec_; }
    std::uint64_t frame_index() const { return frame_index_; }
    bool low_latency() const { return low_latency_; }

private:
    SoftwareEncoder() = default;
    ParameterSetCache cache_;
    std::unique_ptr<platform::mf::Transform> transform_;
    platform::mf::CodecApi* codec_ = nullptr;
    std::uint64_t frame_index_ = 0;
    std::uint32_t width_ = 0, height_ = 0, fps_ = 0;
    bool low_latency_ = true;
};

}  // namespace ryn::capture
