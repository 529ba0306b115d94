// The hardware encoder table against libavcodec's own: the encoders exist, take pictures the way
// the table says, and know every option (and value) they are opened with. No graphics card is
// needed for that; the path that needs one is skipped without a render node.

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "platform/encoder/hardware_encoders.hpp"
#include "platform/encoder/transform.hpp"

namespace ryn::platform::encoder {
namespace {

// pix_fmts ends with AV_PIX_FMT_NONE and may be null; an encoder without a list counts as taking
// nothing.
bool takes(const AVCodec* c, AVPixelFormat format) {
    for (const AVPixelFormat* f = c->pix_fmts; f && *f != AV_PIX_FMT_NONE; ++f)
        if (*f == format) return true;
    return false;
}

// Owns a context that is allocated but not opened, so an ASSERT that leaves the test early still
// frees it. avcodec_free_context accepts a null context, which covers a failed allocation.
struct CodecContext {
    explicit CodecContext(const AVCodec* c) : ctx(avcodec_alloc_context3(c)) {}
    ~CodecContext() { avcodec_free_context(&ctx); }
    AVCodecContext* ctx;
};

// Tries renderD128 to renderD135 and stops at the first one on which libavutil can create a VA-API
// device. That the node exists is not enough, since a driver must start on it. The device is
// released at once; only the answer is kept.
bool render_node_opens() {
    for (int n = 128; n < 136; ++n) {
        AVBufferRef* device = nullptr;
        const std::string node = fmt::format("/dev/dri/renderD{}", n);
        if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) == 0) {
            av_buffer_unref(&device);
            return true;
        }
    }
    return false;
}

TEST(HardwareEncoders, TheTableMatchesLibavcodec) {
    std::vector<std::string> names;
    for (const auto& e : hardware_h264_encoders()) names.emplace_back(e.name);
    // Comparing whole vectors fixes the order as well as the names: swapped entries fail just as a
    // missing one does.
    EXPECT_EQ(names, (std::vector<std::string>{"h264_nvenc", "h264_vaapi"}));

    for (const auto& e : hardware_h264_encoders()) {
        SCOPED_TRACE(std::string(e.name));
        const AVCodec* c = avcodec_find_encoder_by_name(std::string(e.name).c_str());
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->id, AV_CODEC_ID_H264);
        EXPECT_TRUE(c->capabilities & AV_CODEC_CAP_HARDWARE);
        if (e.upload == PictureUpload::memory) {
            EXPECT_TRUE(takes(c, AV_PIX_FMT_NV12));
        } else {
            // Only its own surfaces, made from a frames context on a VA-API device.
            EXPECT_FALSE(takes(c, AV_PIX_FMT_NV12));
            EXPECT_TRUE(takes(c, AV_PIX_FMT_VAAPI));
            bool frames_context = false;
            // avcodec_get_hw_config returns null past the last entry, which ends the loop. Method,
            // pixel format and device type must match within one entry; matches spread over
            // several entries do not count.
            for (int i = 0; const AVCodecHWConfig* h = avcodec_get_hw_config(c, i); ++i) {
                frames_context |= (h->methods & AV_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX) && h->pix_fmt == AV_PIX_FMT_VAAPI &&
                                  h->device_type == AV_HWDEVICE_TYPE_VAAPI;
            }
            EXPECT_TRUE(frames_context);
        }

        // Every option and value is one the encoder knows (set on a context that is not opened,
        // so no device is needed).
        CodecContext context(c);
        ASSERT_NE(context.ctx, nullptr);
        // priv_data holds the encoder's own options. Searching it directly, without search flags,
        // means that an option known only to the generic context is not accepted.
        ASSERT_NE(context.ctx->priv_data, nullptr);
        for (const auto& o : e.options) {
            const std::string key(o.key), value(o.value);
            EXPECT_NE(av_opt_find(context.ctx->priv_data, key.c_str(), nullptr, 0, 0), nullptr) << key;
            // av_opt_set returns 0 when it takes the value and a negative error for an unknown
            // name or a value it cannot parse, so a misspelt constant in the table shows up here.
            EXPECT_EQ(av_opt_set(context.ctx->priv_data, key.c_str(), value.c_str(), 0), 0) << key << "=" << value;
        }
        // These are the H.264 profile_idc numbers, 100 for High and 77 for Main; the encoder must
        // accept the name that profile_option gives for each.
        for (std::uint32_t profile : {100u, 77u}) {
            const std::string value(profile_option(profile));
            EXPECT_EQ(av_opt_set(context.ctx->priv_data, "profile", value.c_str(), 0), 0) << value;
        }

        // A forced key frame must be an IDR picture: wherever the encoder has a switch for that,
        // the table turns it on.
        for (const char* key : {"forced-idr", "forced_idr"}) {
            // Encoders spell the switch differently, and one with neither spelling is passed over.
            // The value read back is what the options loop above left in the context, so this
            // check has to follow that loop.
            if (!av_opt_find(context.ctx->priv_data, key, nullptr, 0, 0)) continue;
            std::int64_t on = 0;
            EXPECT_EQ(av_opt_get_int(context.ctx->priv_data, key, 0, &on), 0);
            EXPECT_EQ(on, 1) << key;
        }
    }
    // NVENC has the switch (its forced key frames are not IDR by default).
    const AVCodec* nvenc = avcodec_find_encoder_by_name("h264_nvenc");
    ASSERT_NE(nvenc, nullptr);
    // With AV_OPT_SEARCH_FAKE_OBJ only the class is read, so a pointer to priv_class is enough and
    // no context is needed. If the option vanished, the loop above would skip it silently; this
    // check would not.
    EXPECT_NE(av_opt_find(const_cast<const AVClass**>(&nvenc->priv_class), "forced-idr", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ),
              nullptr);
    EXPECT_EQ(profile_option(100), "high");
    EXPECT_EQ(profile_option(77), "main");
}

TEST(HardwareEncoders, VaapiIsACandidateExactlyWhenARenderNodeOpens) {
    auto lib = load_library();
    ASSERT_TRUE(lib.has_value());
    auto listed = (*lib)->enumerate_hardware_h264();
    ASSERT_TRUE(listed.has_value());
    const AVCodec* vaapi = avcodec_find_encoder_by_name("h264_vaapi");
    ASSERT_NE(vaapi, nullptr);
    std::vector<std::string> names;
    // An entry without a name becomes an empty string, which keeps the list complete and does not
    // match the encoder's long name.
    for (const auto& a : *listed) names.push_back(a->friendly_name().value_or(""));
    const bool has_vaapi = std::find(names.begin(), names.end(), std::string(vaapi->long_name)) != names.end();
    // Equality checks both directions: VA-API listed without a usable node fails, and so does a
    // usable node without VA-API in the list.
    EXPECT_EQ(has_vaapi, render_node_opens());
}

TEST(HardwareEncoders, VaapiEncodesUploadedPicturesInHighProfile) {
    if (!render_node_opens()) GTEST_SKIP() << "no render node opens here";
    auto lib = load_library();
    ASSERT_TRUE(lib.has_value());
    auto listed = (*lib)->enumerate_hardware_h264();
    ASSERT_TRUE(listed.has_value());
    const std::string vaapi_name = avcodec_find_encoder_by_name("h264_vaapi")->long_name;
    for (auto& a : *listed) {
        if (a->friendly_name() != vaapi_name) continue;
        auto t = a->activate();
        ASSERT_TRUE(t.has_value());
        Transform& tr = **t;
        MediaType out;
        out.subtype = Subtype::h264;
        out.width = 320;
        out.height = 240;
        out.fps = 30;
        out.bitrate = 1000000;
        out.profile = 100;
        // The order matters: the output type first, then the input type offered for it, and
        // streaming only once both are set.
        ASSERT_TRUE(tr.set_output_type(0, out).ok());
        auto in = tr.get_input_available_type(0, 0);
        ASSERT_TRUE(in.has_value());
        ASSERT_TRUE(tr.set_input_type(0, *in).ok());
        auto started = tr.process_message(Message::begin_streaming);
        // A node can open although its driver cannot encode H.264. That shows only when streaming
        // begins, so it skips the test instead of failing it.
        if (!started.ok()) GTEST_SKIP() << "the render node has no H.264 encoder: " << started.text;
        ASSERT_TRUE(tr.process_message(Message::start_of_stream).ok());
        // A black 4:2:0 picture: 320 x 240 = 76800 luma bytes of 16, then 38400 chroma bytes of
        // 128, 115200 in all.
        std::vector<std::uint8_t> picture(320 * 240 * 3 / 2, 128);
        std::fill_n(picture.begin(), 320 * 240, 16);
        std::vector<std::uint8_t> bytes;
        // An encoder may hold pictures back, so up to four go in until bytes come out. Each starts
        // where the one before it ends: picture 2 at 666666.
        for (std::uint64_t i = 0; i < 4 && bytes.empty(); ++i) {
            ASSERT_TRUE(tr.process_input(0, InputSample{picture, 320, 240, static_cast<std::int64_t>(i) * 333333, 333333}).ok());
            // The result is left unchecked because having no output yet is normal here; bytes then
            // stays empty and the next picture goes in.
            tr.process_output(0, bytes);
        }
        ASSERT_FALSE(bytes.empty());
        bool high = false;
        // Finds the start code 0 0 1 followed by a header whose low five bits are 7, a sequence
        // parameter set; the next byte is its profile. In 00 00 01 67 64, 0x67 & 0x1F is 7 and
        // 0x64 is 100, so high becomes true. With several sets the last one decides.
        for (std::size_t i = 0; i + 4 < bytes.size(); ++i)
            if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1F) == 7) high = bytes[i + 4] == 100;
        EXPECT_TRUE(high);
        return;
    }
    // Reached only when no listed entry carried the VA-API name, since a match returns or skips
    // above.
    FAIL() << "a render node opens but VA-API is not listed";
}

}  // namespace
}  // namespace ryn::platform::encoder
