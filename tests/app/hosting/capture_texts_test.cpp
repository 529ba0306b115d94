#include "app/hosting/capture_texts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ryn::app::hosting::capture_failure_message;
using ryn::media::source::CaptureFailureKind;

// What the user reads must name what is missing on this system (an X extension, a package),
// never a facility of another operating system they could not install here.
TEST(CaptureFailureTexts, NameWhatThisSystemNeeds) {
    struct Case {
        CaptureFailureKind kind;
        std::string must_name;  // empty: only the foreign names are checked
    };
    const Case cases[] = {
        {CaptureFailureKind::MediaFoundationMissing, "\"libx264-164\""},
        {CaptureFailureKind::CaptureUnsupported, "MIT-SHM ve RandR 1.5"},
        {CaptureFailureKind::UnsupportedPlatform, "X11"},
        {CaptureFailureKind::NoMonitor, ""},
        {CaptureFailureKind::MonitorLost, ""},
        {CaptureFailureKind::ResolutionUnsupported, ""},
        {CaptureFailureKind::Encoder, ""},
        {CaptureFailureKind::Capture, ""},
        {CaptureFailureKind::Internal, ""},
    };
    for (const auto& c : cases) {
        const std::string text(capture_failure_message(c.kind));
        EXPECT_FALSE(text.empty());
        for (const char* foreign : {"Windows", "Media Foundation", "Media Feature", "Direct3D"}) {
            EXPECT_EQ(text.find(foreign), std::string::npos) << text;
        }
        if (!c.must_name.empty()) {
            EXPECT_NE(text.find(c.must_name), std::string::npos) << text;
        }
    }
}

}  // namespace
