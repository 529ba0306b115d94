#pragma once
// The hardware H.264 encoders of libavcodec that the hardware transform tries, in order: how a
// picture in memory reaches each, and the options each is opened with.

#include <cstdint>
#include <span>
#include <string_view>

namespace ryn::platform::encoder {

enum class PictureUpload {
    memory,        // the encoder takes NV12 pictures from memory itself
    vaapi_frames,  // NV12 is uploaded into the encoder's own surfaces (a frames context on a render node)
};

struct EncoderOption {
    std::string_view key;
    std::string_view value;
};

struct HardwareH264Encoder {
    std::string_view name;  // libavcodec's encoder name
    PictureUpload upload;
    // Low latency, constant bit rate, and a forced key frame that is an IDR picture: a forced
    // key frame that is not IDR leaves the viewer's decoder unable to start there. (VA-API's
    // forced key frames are IDR pictures already, so it has no such option.)
    std::span<const EncoderOption> options;
    // The graphics driver's libraries the encoder loads when it opens (none: it needs none of
    // its own). Without them it cannot open, whatever is asked of it.
    std::span<const std::string_view> driver_libraries = {};
};

std::span<const HardwareH264Encoder> hardware_h264_encoders();

// Whether the encoder's driver libraries load here. Asked of the system once per encoder and
// process (the driver does not come and go while the program runs); the first answer "no" is
// logged at debug level, once.
bool driver_present(const HardwareH264Encoder& encoder);

// The value of the encoders' "profile" option for a profile_idc (77: "main", else "high").
std::string_view profile_option(std::uint32_t profile);

}  // namespace ryn::platform::encoder
