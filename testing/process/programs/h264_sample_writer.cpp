// Writes real libx264 output as the video poll's binary reply (0xB2, then per frame a flag byte, a
// 4-byte little-endian length and the access unit), for the front end's tests:
//   ryn_h264_sample_writer <out-file> <width> <height> <frames> [key-interval]
// The picture is a fixed pattern (colour bars over a grey ramp) with a small square that moves one
// step per frame, so every frame carries picture data. Key frames carry SPS and PPS in the stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace {

// BT.709, limited range: what the host's converter writes and what browsers assume.
void rgb_to_yuv(int r, int g, int b, int& y, int& u, int& v) {
    y = static_cast<int>(0.1826 * r + 0.6142 * g + 0.0620 * b + 16.5);
    u = static_cast<int>(-0.1006 * r - 0.3386 * g + 0.4392 * b + 128.5);
    v = static_cast<int>(0.4392 * r - 0.3989 * g - 0.0403 * b + 128.5);
}

void pattern_rgb(int x, int y, int w, int h, int frame, int& r, int& g, int& b) {
    static const int bars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                   {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
    const int sq = h / 8;
    const int sx = (frame * 4) % (w - sq);
    if (x >= sx && x < sx + sq && y >= h / 2 && y < h / 2 + sq) {
        r = 235, g = 128, b = 16;
        return;
    }
    if (y < h * 2 / 3) {
        const int* c = bars[x * 8 / w];
        r = c[0], g = c[1], b = c[2];
    } else {
        const int v = 16 + (219 * x) / (w - 1);
        r = g = b = v;
    }
}

void append_frame(std::vector<std::uint8_t>& out, const AVPacket* pkt) {
    out.push_back((pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0);
    const auto n = static_cast<std::uint32_t>(pkt->size);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), pkt->data, pkt->data + pkt->size);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <out-file> <width> <height> <frames> [key-interval]\n", argv[0]);
        return 2;
    }
    const int w = std::atoi(argv[2]);
    const int h = std::atoi(argv[3]);
    const int frames = std::atoi(argv[4]);
    const int gop = argc > 5 ? std::atoi(argv[5]) : 30;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) {
        std::fprintf(stderr, "libx264 is missing\n");
        return 1;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = w;
    ctx->height = h;
    ctx->time_base = AVRational{1, 30};
    ctx->framerate = AVRational{30, 1};
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->colorspace = AVCOL_SPC_BT709;
    ctx->color_primaries = AVCOL_PRI_BT709;
    ctx->color_trc = AVCOL_TRC_BT709;
    ctx->color_range = AVCOL_RANGE_MPEG;
    ctx->gop_size = gop;
    ctx->max_b_frames = 0;
    ctx->bit_rate = 2'000'000;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "profile", "baseline", 0);
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        std::fprintf(stderr, "cannot open the encoder\n");
        return 1;
    }
    AVFrame* frame = av_frame_alloc();
    frame->format = ctx->pix_fmt;
    frame->width = w;
    frame->height = h;
    av_frame_get_buffer(frame, 0);
    AVPacket* pkt = av_packet_alloc();
    std::vector<std::uint8_t> out{0xB2};
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            append_frame(out, pkt);
            av_packet_unref(pkt);
        }
    };
    for (int i = 0; i < frames; ++i) {
        av_frame_make_writable(frame);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                int r, g, b, yy, u, v;
                pattern_rgb(x, y, w, h, i, r, g, b);
                rgb_to_yuv(r, g, b, yy, u, v);
                frame->data[0][y * frame->linesize[0] + x] = static_cast<std::uint8_t>(yy);
                if ((x % 2) == 0 && (y % 2) == 0) {
                    frame->data[1][(y / 2) * frame->linesize[1] + x / 2] = static_cast<std::uint8_t>(u);
                    frame->data[2][(y / 2) * frame->linesize[2] + x / 2] = static_cast<std::uint8_t>(v);
                }
            }
        }
        frame->pts = i;
        avcodec_send_frame(ctx, frame);
        drain();
    }
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr) return 1;
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    return std::fclose(f) == 0 && ok ? 0 : 1;
}
