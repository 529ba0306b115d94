/*
 * Drives encoder transforms in the order they need: output type, the input type derived from it,
 * codec properties, begin_streaming, then pictures in and bytes out. The software encoder must
 * refuse wrong types and short samples, give a key frame for its first picture and write the
 * requested profile into the stream. The fake transform is led by events instead, which tell when
 * it wants a picture and when it has output.
 */
#include <gtest/gtest.h>

#include "media/encode/access_unit.hpp"
#include "testing/host/fake_encoder_transform.hpp"
#include "platform/encoder/transform.hpp"

namespace ryn::platform::encoder {
namespace {

// A complete output type with High profile (100); a caller that needs another profile changes its
// own copy.
MediaType h264(std::uint32_t w, std::uint32_t h) {
    MediaType t;
    t.subtype = Subtype::h264;
    t.width = w;
    t.height = h;
    t.fps = 30;
    t.bitrate = 1000000;
    t.profile = 100;
    return t;
}

TEST(SoftwareTransform, TypesStreamingAndOutput) {
    auto lib = load_library();
    ASSERT_TRUE(lib.has_value());
    auto t = (*lib)->create_software_h264();
    ASSERT_TRUE(t.has_value());
    Transform& tr = **t;
    ASSERT_NE(tr.codec_api(), nullptr);
    EXPECT_FALSE(tr.codec_api()->set_value(CodecProperty::b_picture_count, 2).ok()) << "B-frames are never used";
    EXPECT_FALSE(tr.get_input_available_type(0, 0).has_value()) << "input types follow the output type";
    ASSERT_TRUE(tr.set_output_type(0, h264(64, 48)).ok());
    auto in = tr.get_input_available_type(0, 0);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->subtype, Subtype::nv12);
    // Just one input type is offered, so index 1 ends the enumeration with its own code.
    EXPECT_EQ(tr.get_input_available_type(0, 1).error().code, Code::no_more_types);
    MediaType wrong = *in;
    // Only the width differs from the offered type, so the refusal can rest on nothing but the
    // size. The correct type must still be accepted afterwards.
    wrong.width = 32;
    EXPECT_FALSE(tr.set_input_type(0, wrong).ok());
    ASSERT_TRUE(tr.set_input_type(0, *in).ok());
    ASSERT_TRUE(tr.codec_api()->set_value(CodecProperty::low_latency, 1).ok());  // no look-ahead: output at once
    ASSERT_TRUE(tr.process_message(Message::begin_streaming).ok());
    std::vector<std::uint8_t> out;
    // need_more_input is the ordinary answer when nothing is waiting: here before the first
    // picture, and again below once its output has been taken.
    EXPECT_EQ(tr.process_output(0, out).code, Code::need_more_input);
    // Black again: 64 x 48 = 3072 luma bytes of 16 and 1536 chroma bytes of 128.
    std::vector<std::uint8_t> black(64 * 48 * 3 / 2, 128);
    std::fill_n(black.begin(), 64 * 48, 16);
    ASSERT_TRUE(tr.process_input(0, InputSample{black, 64, 48, 0, 333333}).ok());
    ASSERT_TRUE(tr.process_output(0, out).ok());
    media::encode::ParameterSetCache cache;
    std::vector<media::encode::AccessUnit> units;
    media::encode::to_annexb_access_unit(out, cache, units);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_TRUE(units[0].key_frame);
    EXPECT_EQ(tr.process_output(0, out).code, Code::need_more_input);
    // Ten bytes cannot hold the 4608 that a 64 x 48 picture takes, so the sample must be refused.
    EXPECT_FALSE(tr.process_input(0, InputSample{std::span(black).first(10), 64, 48, 1, 333333}).ok());
}

// profile_idc of the first sequence parameter set in an Annex-B stream (0 without one).
int sps_profile(const std::vector<std::uint8_t>& annexb) {
    // The bound keeps the profile byte at i + 4 inside the stream. 00 00 01 67 4D gives 77; a
    // four-byte start code is found as well, one position later.
    for (std::size_t i = 0; i + 4 < annexb.size(); ++i) {
        if (annexb[i] == 0 && annexb[i + 1] == 0 && annexb[i + 2] == 1 && (annexb[i + 3] & 0x1F) == 7) return annexb[i + 4];
    }
    return 0;
}

TEST(SoftwareTransform, TheSequenceParameterSetNamesTheProfileAskedFor) {
    // The profile of the stream, not just the ceiling given to the encoder: High (100) as asked
    // by the software encoder, Main (77) when asked for Main; never Constrained Baseline.
    auto lib = load_library();
    ASSERT_TRUE(lib.has_value());
    for (std::uint32_t profile : {100u, 77u}) {
        SCOPED_TRACE(profile);
        auto t = (*lib)->create_software_h264();
        ASSERT_TRUE(t.has_value());
        Transform& tr = **t;
        MediaType out = h264(1920, 1080);
        out.profile = profile;
        ASSERT_TRUE(tr.set_output_type(0, out).ok());
        ASSERT_TRUE(tr.set_input_type(0, *tr.get_input_available_type(0, 0)).ok());
        ASSERT_TRUE(tr.codec_api()->set_value(CodecProperty::low_latency, 1).ok());
        ASSERT_TRUE(tr.process_message(Message::begin_streaming).ok());
        std::vector<std::uint8_t> picture(1920 * 1080 * 3 / 2, 128);
        // Luma varies along and between rows within 16 to 215, while chroma stays at 128. The
        // first pixel of the second row, i = 1920, gives 16 + (13440 + 3) % 200 = 59.
        for (std::size_t i = 0; i < 1920 * 1080; ++i) picture[i] = static_cast<std::uint8_t>(16 + (i * 7 + i / 1920 * 3) % 200);
        ASSERT_TRUE(tr.process_input(0, InputSample{picture, 1920, 1080, 0, 333333}).ok());
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(tr.process_output(0, bytes).ok());
        EXPECT_EQ(sps_profile(bytes), static_cast<int>(profile));
    }
}

TEST(FakeTransform, AnnouncesInputAndOutputAsEvents) {
    auto log = std::make_shared<testing::FakeLog>();
    testing::FakeScript s;
    // With a lag of one, the first picture is answered by another need_input and only the second
    // by have_output.
    s.output_lag = 1;
    auto t = testing::make_fake_transform(s, log);
    EXPECT_EQ(t->get_event().error().code, Code::no_events);
    ASSERT_TRUE(t->process_message(Message::start_of_stream).ok());
    EXPECT_EQ(t->get_event()->type, EventType::need_input);
    std::vector<std::uint8_t> pic(64);
    ASSERT_TRUE(t->process_input(0, InputSample{pic, 8, 4, 0, 1}).ok());
    EXPECT_EQ(t->get_event()->type, EventType::need_input) << "lagging: no output yet";
    ASSERT_TRUE(t->process_input(0, InputSample{pic, 8, 4, 1, 1}).ok());
    EXPECT_EQ(t->get_event()->type, EventType::have_output);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(t->process_output(0, out).ok());
    // Four bytes precede the unit's header, whose low five bits are 7 for a sequence parameter
    // set.
    EXPECT_EQ(out[4] & 0x1F, 7) << "the first picture is a key frame with its parameter sets";
}

}  // namespace
}  // namespace ryn::platform::encoder
