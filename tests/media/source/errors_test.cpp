/*
 * Checks how encoder and capture errors become the failure kinds and texts that a capture reports.
 * For an encoder error the kind can depend on the picture size, and for a capture error on the
 * phase in which it happened.
 */
#include "media/source/errors.hpp"

#include <gtest/gtest.h>

namespace ryn::media::source {
namespace {

TEST(CaptureErrors, EncoderFailureKindDependsOnSize) {
    // MediaType and InvalidSetting are blamed on the resolution once either side is beyond
    // 3840×2160: 3840×2160 itself is still an Encoder failure, while 3840×2400 and 5120×1440 are
    // not. Create stays Encoder even at 5120×1440, and MfUnavailable ignores the size.
    struct Case {
        EncoderError::Kind kind;
        std::uint32_t w, h;
        CaptureFailureKind want;
    } cases[] = {
        {EncoderError::Kind::MediaType, 3840, 2160, CaptureFailureKind::Encoder},
        {EncoderError::Kind::MediaType, 3840, 2400, CaptureFailureKind::ResolutionUnsupported},
        {EncoderError::Kind::MediaType, 5120, 1440, CaptureFailureKind::ResolutionUnsupported},
        {EncoderError::Kind::InvalidSetting, 5120, 1440, CaptureFailureKind::ResolutionUnsupported},
        {EncoderError::Kind::Create, 5120, 1440, CaptureFailureKind::Encoder},
        {EncoderError::Kind::MfUnavailable, 0, 0, CaptureFailureKind::MediaFoundationMissing},
        {EncoderError::Kind::MfUnavailable, 8000, 8000, CaptureFailureKind::MediaFoundationMissing},
        {EncoderError::Kind::Encode, 1920, 1080, CaptureFailureKind::Encoder},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encoder_failure({c.kind, "x"}, c.w, c.h).kind, c.want) << c.w << "x" << c.h;
    }
    EXPECT_EQ(encoder_failure({EncoderError::Kind::MfUnavailable, "yok"}, 0, 0).message,
              "H.264 kodlayıcı (libavcodec) bu bilgisayarda kullanılamıyor: yok (boyut 0×0)");
}

TEST(CaptureErrors, CaptureErrorKindsByPhase) {
    using P = CapturePhase;
    // A closed source counts as a lost monitor even during setup, whereas a monitor that is not
    // found is NoMonitor in setup and MonitorLost only after recovery gave up.
    EXPECT_EQ(capture_failure_from_capture_error(CaptureError::closed(), P::setup).kind, CaptureFailureKind::MonitorLost);
    EXPECT_EQ(capture_failure_from_capture_error(CaptureError::monitor_not_found(), P::setup).kind,
              CaptureFailureKind::NoMonitor);
    EXPECT_EQ(capture_failure_from_capture_error(CaptureError::monitor_not_found(), P::recovery_exhausted).kind,
              CaptureFailureKind::MonitorLost);
    EXPECT_EQ(capture_failure_from_capture_error(CaptureError::unsupported("x"), P::recovery_exhausted).kind,
              CaptureFailureKind::CaptureUnsupported);
    EXPECT_EQ(describe_capture_error(CaptureError::monitor_not_found()), "monitör bulunamadı");
    // The detail is kept behind a fixed prefix.
    EXPECT_EQ(describe_capture_error(CaptureError::frame("doku: x")), "kare alınamadı: doku: x");
}

}  // namespace
}  // namespace ryn::media::source
