#include "media/encode/software_encoder.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "testing/host/fake_encoder_transform.hpp"
#include "testing/host/scripted_codec_settings.hpp"
#include "media/test_pattern/test_pattern.hpp"
#include "testing/host/h264_decoder.hpp"

namespace ryn::media::encode {
namespace {

platform::encoder::Library* library() { return platform::encoder::load_library()->get(); }

TEST(EncoderParams, Checks) {
    struct Case {
        EncoderParams p;
        const char* text;  // nullptr: accepted
    } cases[] = {
        {{1920, 1080, 30, 4000000, 1800}, nullptr},
        {{1920, 1081, 30, 4000000, 1800}, "kodlayıcı ayarı geçersiz: boyut 1920×1081 (çift ve en az 16 olmalı)"},
        {{15, 16, 30, 4000000, 1800}, "kodlayıcı ayarı geçersiz: boyut 15×16 (çift ve en az 16 olmalı)"},
        {{65536, 32768, 30, 4000000, 1}, "kodlayıcı ayarı geçersiz: boyut 65536×32768 çok büyük"},
        {{64, 64, 0, 4000000, 1}, "kodlayıcı ayarı geçersiz: kare hızı 0"},
        {{64, 64, 241, 4000000, 1}, "kodlayıcı ayarı geçersiz: kare hızı 241"},
        {{64, 64, 30, 9999, 1}, "kodlayıcı ayarı geçersiz: bit hızı 9999"},
    };
    for (const auto& c : cases) {
        auto r = check_encoder_params(c.p);
        if (!c.text) {
            EXPECT_TRUE(r.has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(source::describe_encoder_error(r.error()), c.text);
        }
    }
    EXPECT_EQ(sample_time(1, 30), 333333);
    EXPECT_EQ(sample_time(3, 30), 1000000);
    EXPECT_EQ(sample_duration(30), 333333);
}

TEST(SoftwareEncoder, EncodesDecodableKeyFramesAndDeltas) {
    auto enc = SoftwareEncoder::create({320, 240, 30, 2000000, 1800}, library());
    ASSERT_TRUE(enc.has_value()) << source::describe_encoder_error(enc.error());
    test_pattern::TestPatternState pattern{0, 320, 240};
    convert::Nv12Frame frame;
    testing::H264Decoder decoder;
    int pictures = 0, keys = 0;
    for (int i = 0; i < 20; ++i) {
        test_pattern::render_test_pattern(pattern, frame);
        if (i == 10) {
            ASSERT_TRUE((*enc)->codec_api()->set_value(platform::encoder::CodecProperty::force_key_frame, 1).ok());
        }
        auto units = (*enc)->encode(frame);
        ASSERT_TRUE(units.has_value()) << source::describe_encoder_error(units.error());
        ASSERT_EQ(units->size(), 1u) << "low-latency encoder gives one unit per picture";
        const AccessUnit& au = units->front();
        if (i == 0 || i == 10) {
            EXPECT_TRUE(au.key_frame) << i;
            auto types = testing::nal_types(au.data);
            EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end());
            EXPECT_NE(std::find(types.begin(), types.end(), 8), types.end());
            EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());
            // A key frame decodes on its own.
            testing::H264Decoder fresh;
            EXPECT_EQ(fresh.decode(au.data).size(), 1u);
            EXPECT_EQ(fresh.errors(), 0);
        } else {
            EXPECT_FALSE(au.key_frame) << i;
        }
        keys += au.key_frame;
        for (auto& pic : decoder.decode(au.data)) {
            ++pictures;
            EXPECT_EQ(pic.color_range, 1);  // limited (MPEG) range
            EXPECT_EQ(pic.colorspace, 1);   // BT.709
            std::span<const std::uint8_t> original(frame.data.data(), 320 * 240);
            EXPECT_GE(testing::psnr(pic.luma, original), 35.0) << i;
        }
    }
    EXPECT_EQ(pictures, 20);
    EXPECT_EQ(keys, 2);
    EXPECT_EQ((*enc)->frame_index(), 20u);
}

TEST(SoftwareEncoder, WrongFrameSizeLeavesEncoderUsable) {
    auto enc = SoftwareEncoder::create({64, 64, 30, 500000, 60}, library());
    ASSERT_TRUE(enc.has_value());
    auto bad = (*enc)->encode(convert::Nv12Frame::black(32, 32));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(source::describe_encoder_error(bad.error()), "kodlama hatası: kare boyutu uyuşmuyor: 32×32 (1536 bayt), beklenen 64×64");
    auto good = (*enc)->encode(convert::Nv12Frame::black(64, 64));
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ((*enc)->frame_index(), 1u);
}

// Codec settings the transform refuses, and the key-frame interval it is given: a refused
// low-latency setting leaves a working encoder that says it is not in low-latency mode; an
// interval of 0 asks for a key frame with every picture.
TEST(SoftwareEncoder, RefusedSettingsAndKeyFrameInterval) {
    using P = platform::encoder::CodecProperty;
    const std::string refused_line = "kodlayıcı ayarı uygulanamadı (düşük gecikme): ayar reddedildi";
    const std::string behind_line = "kodlayıcı düşük gecikme modunda değil; görüntü birkaç kare geriden gelebilir";
    struct Case {
        const char* what;
        ryn::testing::CodecSettingsScript script;
        std::uint32_t gop;
        bool low_latency;
        std::vector<std::uint32_t> gop_values;  // every key-frame interval offered to the transform
        std::vector<std::string> warnings;
        int pictures;                  // encoded
        std::vector<bool> key_frames;  // of the first units that come out
    } cases[] = {
        {"low latency refused at every try", {{P::low_latency}, {}}, 60, false, {60}, {refused_line, behind_line},
         60, {true, false, false, false}},
        {"low latency taken once the media types are set", {{}, {P::low_latency}}, 60, true, {60}, {},
         4, {true, false, false, false}},
        {"interval 0 means a key frame with every picture", {}, 0, true, {1}, {}, 4, {true, true, true, true}},
        {"interval 0 offered again after a refusal", {{}, {P::gop_size}}, 0, true, {1, 1}, {}, 4, {true, true, true, true}},
        {"interval 2", {}, 2, true, {2}, {}, 4, {true, false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> warnings;
        std::mutex m;
        base::install_log_sinks({.event = [&](base::LogLevel level, std::string_view, std::string_view text) {
            std::lock_guard l(m);
            if (level == base::LogLevel::warn) warnings.emplace_back(text);
        }});
        auto log = std::make_shared<ryn::testing::CodecSettingsLog>();
        ryn::testing::ScriptedSettingsLibrary lib(*library(), c.script, log);
        auto enc = SoftwareEncoder::create({64, 64, 30, 500000, c.gop}, &lib);
        ASSERT_TRUE(enc.has_value()) << source::describe_encoder_error(enc.error());
        EXPECT_EQ((*enc)->low_latency(), c.low_latency);
        EXPECT_EQ(log->of(P::gop_size), c.gop_values);
        test_pattern::TestPatternState pattern{0, 64, 64};
        convert::Nv12Frame frame;
        std::vector<bool> keys;
        for (int i = 0; i < c.pictures; ++i) {
            test_pattern::render_test_pattern(pattern, frame);
            auto units = (*enc)->encode(frame);
            ASSERT_TRUE(units.has_value()) << source::describe_encoder_error(units.error());
            for (const auto& u : *units) keys.push_back(u.key_frame);
        }
        // Without low latency the transform holds pictures back before the first unit comes out.
        ASSERT_GE(keys.size(), c.key_frames.size());
        if (c.low_latency) {
            EXPECT_EQ(keys.size(), static_cast<std::size_t>(c.pictures));
        }
        keys.resize(c.key_frames.size());
        EXPECT_EQ(keys, c.key_frames);
        enc->reset();
        base::install_log_sinks({});
        std::lock_guard l(m);
        EXPECT_EQ(warnings, c.warnings);
    }
}

TEST(SoftwareEncoder, MissingSoftwareTransformIsUnavailable) {
    auto log = std::make_shared<ryn::testing::FakeLog>();
    ryn::testing::FakeLibrary lib({}, log, nullptr);
    auto enc = SoftwareEncoder::create({64, 64, 30, 500000, 60}, &lib);
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(enc.error().kind, source::EncoderError::Kind::MfUnavailable);
}

}  // namespace
}  // namespace ryn::media::encode
