/*
 * Turns capture and encoder errors into the failure shown to the application, a Turkish message
 * plus a kind. The describe functions build the message by error kind, and the two conversion
 * functions add the failure kind. For capture errors that kind can depend on the phase, for
 * encoder errors on the picture size.
 */
#include "media/source/errors.hpp"

#include <fmt/format.h>

namespace ryn::media::source {

std::string_view failure_kind_name(CaptureFailureKind kind) {
    switch (kind) {
        case CaptureFailureKind::MediaFoundationMissing: return "MediaFoundationMissing";
        case CaptureFailureKind::CaptureUnsupported: return "CaptureUnsupported";
        case CaptureFailureKind::NoMonitor: return "NoMonitor";
        case CaptureFailureKind::MonitorLost: return "MonitorLost";
        case CaptureFailureKind::ResolutionUnsupported: return "ResolutionUnsupported";
        case CaptureFailureKind::Encoder: return "Encoder";
        case CaptureFailureKind::Capture: return "Capture";
        case CaptureFailureKind::Internal: return "Internal";
        case CaptureFailureKind::UnsupportedPlatform: return "UnsupportedPlatform";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so compilers can
    // warn when a new kind is not handled.
    return "Internal";
}

std::string describe_capture_error(const CaptureError& e) {
    using K = CaptureError::Kind;
    switch (e.kind) {
        case K::Unsupported: return "bu X sunucusu ekran yakalamayı desteklemiyor: " + e.text;
        case K::Device: return "yakalama aygıtı oluşturulamadı: " + e.text;
        // The payload is left out here and for Closed, as both carry an empty text.
        case K::MonitorNotFound: return "monitör bulunamadı";
        case K::Session: return "yakalama oturumu kurulamadı: " + e.text;
        case K::Frame: return "kare alınamadı: " + e.text;
        case K::DeviceLost: return "grafik aygıtı kayboldu: " + e.text;
        case K::Closed: return "yakalanan ekran kapandı";
    }
    return e.text;
}

std::string describe_encoder_error(const EncoderError& e) {
    using K = EncoderError::Kind;
    switch (e.kind) {
        case K::MfUnavailable: return "H.264 kodlayıcı (libavcodec) bu bilgisayarda kullanılamıyor: " + e.text;
        case K::MfStartup: return "libavcodec başlatılamadı: " + e.text;
        case K::InvalidSetting: return "kodlayıcı ayarı geçersiz: " + e.text;
        case K::Create: return "kodlayıcı oluşturulamadı: " + e.text;
        case K::MediaType: return "medya tipi ayarlanamadı: " + e.text;
        case K::Encode: return "kodlama hatası: " + e.text;
    }
    return e.text;
}

CaptureFailure capture_failure_from_capture_error(const CaptureError& e, CapturePhase phase) {
    using K = CaptureError::Kind;
    CaptureFailureKind kind = CaptureFailureKind::Capture;
    switch (e.kind) {
        case K::Unsupported: kind = CaptureFailureKind::CaptureUnsupported; break;
        case K::MonitorNotFound:
            // The same error means two things: during setup the monitor was not there to begin
            // with, while after recovery has been exhausted it counts as lost.
            kind = phase == CapturePhase::setup ? CaptureFailureKind::NoMonitor : CaptureFailureKind::MonitorLost;
            break;
        case K::Closed: kind = CaptureFailureKind::MonitorLost; break;
        case K::Device:
        case K::Session:
        case K::Frame:
        case K::DeviceLost: kind = CaptureFailureKind::Capture; break;
    }
    return {describe_capture_error(e), kind};
}

CaptureFailure encoder_failure(const EncoderError& e, std::uint32_t width, std::uint32_t height) {
    using K = EncoderError::Kind;
    CaptureFailureKind kind = CaptureFailureKind::Encoder;
    // Only these two kinds can be blamed on the picture size; a failed Create or Encode stays
    // Encoder at any size.
    const bool size_setting = e.kind == K::InvalidSetting || e.kind == K::MediaType;
    // Tested first, so an unavailable encoder is reported as such even for an oversized picture.
    if (e.kind == K::MfUnavailable) {
        kind = CaptureFailureKind::MediaFoundationMissing;
    } else if (size_setting && (width > 4096 || height > 2304)) {
        kind = CaptureFailureKind::ResolutionUnsupported;
    }
    // The size is appended for every kind, so a 1920×1080 failure ends in "(boyut 1920×1080)".
    return {fmt::format("{} (boyut {}×{})", describe_encoder_error(e), width, height), kind};
}

}  // namespace ryn::media::source
