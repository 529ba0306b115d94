#include "platform/encoder/hardware_encoders.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.hpp"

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

// What NVENC loads as it opens: the CUDA driver and the encoder's own driver library.
constexpr std::string_view kNvencDriver[] = {"libcuda.so.1", "libnvidia-encode.so.1"};

constexpr HardwareH264Encoder kEncoders[] = {
    {"h264_nvenc", PictureUpload::memory, kNvenc, kNvencDriver},
    {"h264_vaapi", PictureUpload::vaapi_frames, kVaapi},
};

// The first library of the list that does not load, or none.
std::optional<std::string> missing_library(std::span<const std::string_view> libraries) {
    for (const auto name : libraries) {
        void* handle = ::dlopen(std::string(name).c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (!handle) return std::string(name);
        ::dlclose(handle);
    }
    return std::nullopt;
}

}  // namespace

std::span<const HardwareH264Encoder> hardware_h264_encoders() { return kEncoders; }

bool driver_present(const HardwareH264Encoder& encoder) {
    if (encoder.driver_libraries.empty()) return true;
    static std::mutex mutex;
    static std::map<std::string, bool, std::less<>> answers;
    std::lock_guard lock(mutex);
    if (const auto known = answers.find(encoder.name); known != answers.end()) return known->second;
    const auto missing = missing_library(encoder.driver_libraries);
    if (missing) {
        // A machine without this card's driver: an ordinary case, not a fault.
        base::log_event(base::LogLevel::debug, "ryn_encoder",
                        fmt::format("{} kullanılmayacak: sürücü kitaplığı {} yüklenemedi", encoder.name, *missing));
    }
    answers.emplace(std::string(encoder.name), !missing);
    return !missing;
}

std::string_view profile_option(std::uint32_t profile) { return profile == 77 ? "main" : "high"; }

}  // namespace ryn::platform::encoder
