#pragma once
// Errors of the capture component. Inside it, screen-capture failures are CaptureError values and
// encoder failures EncoderError values; the capture job turns them into a CaptureFailure (the form
// the application sees) by fixed tables.

#include <cstdint>
#include <string>
#include <string_view>

namespace ryn::media::source {

enum class CaptureFailureKind : std::uint8_t {
    MediaFoundationMissing = 0,
    CaptureUnsupported = 1,
    NoMonitor = 2,
    MonitorLost = 3,
    ResolutionUnsupported = 4,
    Encoder = 5,
    Capture = 6,
    Internal = 7,
    UnsupportedPlatform = 8,
};

// The variant's name, e.g. "NoMonitor" (used in log lines).
std::string_view failure_kind_name(CaptureFailureKind kind);

struct CaptureFailure {
    std::string message;  // Turkish, for users
    CaptureFailureKind kind = CaptureFailureKind::Internal;
    friend bool operator==(const CaptureFailure&, const CaptureFailure&) = default;
};

struct CaptureError {
    enum class Kind : std::uint8_t {
        Unsupported = 0,
        Device = 1,
        MonitorNotFound = 2,
        Session = 3,
        Frame = 4,
        DeviceLost = 5,
        Closed = 6,
    };
    Kind kind = Kind::Session;
    std::string text;  // payload; empty for MonitorNotFound and Closed

    static CaptureError unsupported(std::string t) { return {Kind::Unsupported, std::move(t)}; }
    static CaptureError device(std::string t) { return {Kind::Device, std::move(t)}; }
    static CaptureError monitor_not_found() { return {Kind::MonitorNotFound, {}}; }
    static CaptureError session(std::string t) { return {Kind::Session, std::move(t)}; }
    static CaptureError frame(std::string t) { return {Kind::Frame, std::move(t)}; }
    static CaptureError device_lost(std::string t) { return {Kind::DeviceLost, std::move(t)}; }
    static CaptureError closed() { return {Kind::Closed, {}}; }
    friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

struct EncoderError {
    enum class Kind : std::uint8_t {
        MfUnavailable = 0,
        MfStartup = 1,
        InvalidSetting = 2,
        Create = 3,
        MediaType = 4,
        Encode = 5,
    };
    Kind kind = Kind::Encode;
    std::string text;
    friend bool operator==(const EncoderError&, const EncoderError&) = default;
};

enum class CapturePhase { setup, recovery_exhausted };

std::string describe_capture_error(const CaptureError& e);
std::string describe_encoder_error(const EncoderError& e);
CaptureFailure capture_failure_from_capture_error(const CaptureError& e, CapturePhase phase);
CaptureFailure encoder_failure(const EncoderError& e, std::uint32_t width, std::uint32_t height);

}  // namespace ryn::media::source
