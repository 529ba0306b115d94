#include "platform/encoder/hardware_encoders.hpp"

namespace ryn::platform::encoder {
namespace {

constexpr EncoderOption kNvenc[] = {
    {"preset", "p1"},        // the fastest
    {"tune", "ll"},          // low latency
    {"rc", "cbr"},
    {"zerolatency", "1"},    // no reordering delay
    {"delay", "0"},          // output as soon as it is ready
    {"no-scenecut", "1"},    // key frames only when asked for
    {"forced-idr", "1"},
};

constexpr EncoderOption kVaapi[] = {
    {"rc_mode", "CBR"},
    {"async_depth", "1"},    // one picture in flight: output before the next input
};

constexpr HardwareH264Encoder kEncoders[] = {
    {"h264_nvenc", PictureUpload::memory, kNvenc},
    {"h264_vaapi", PictureUpload::vaapi_frames, kVaapi},
};

}  // namespace

std::span<const HardwareH264Encoder> hardware_h264_encoders() { return kEncoders; }

std::string_view profile_option(std::uint32_t profile) { return profile == 77 ? "main" : "high"; }

}  // namespace ryn::platform::encoder
