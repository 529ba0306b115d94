/*
 * Plain value types that describe a capture job: what to capture, how to encode it, which encoder
 * runs and what state the job is in.
 */
#pragma once
// The capture job's start parameters, published state and encoder description.

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "media/source/errors.hpp"

namespace ryn::media::source {

struct MonitorSource {
    // The default of 0 selects the primary monitor.
    std::uint32_t index = 0;  // position in list_monitors order (primary first)
};
struct TestPatternSource {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
using CaptureSource = std::variant<MonitorSource, TestPatternSource>;

struct CaptureConfig {
    std::chrono::nanoseconds key_frame_interval{0};  // 0: no periodic key frames
    std::uint32_t fps = 30;
    std::uint32_t bitrate = 4000000;
    CaptureSource source = MonitorSource{0};
    bool hardware_encoder = true;
};

struct EncoderInfo {
    std::string name;
    bool hardware = false;
    friend bool operator==(const EncoderInfo&, const EncoderInfo&) = default;
};

struct CaptureState {
    enum class Kind : std::uint8_t { Idle = 0, Starting = 1, Capturing = 2, NoSignal = 3, Failed = 4, Stopped = 5 };
    Kind kind = Kind::Idle;
    // Outside Failed this holds a default failure, whose kind is Internal, so it must not be read
    // without checking the state's kind.
    CaptureFailure failure;  // meaningful for Failed only

    static CaptureState idle() { return {}; }
    static CaptureState of(Kind k) { return {k, {}}; }
    static CaptureState failed(CaptureFailure f) { return {Kind::Failed, std::move(f)}; }
    friend bool operator==(const CaptureState& a, const CaptureState& b) {
        // The failure counts only when both states are Failed: two Capturing states are equal
        // whatever failure they hold, while two Failed states with different messages differ.
        return a.kind == b.kind && (a.kind != Kind::Failed || a.failure == b.failure);
    }
};

}  // namespace ryn::media::source
