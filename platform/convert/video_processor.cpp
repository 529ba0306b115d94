#include "platform/convert/video_processor.hpp"

#include <algorithm>
#include <cmath>

namespace ryn::platform::convert {

namespace {
// BT.709 with 8-bit limited range: Y in 16..235, Cb/Cr in 16..240.
constexpr double kr = 0.2126, kb = 0.0722, kg = 1.0 - kr - kb;

std::uint8_t clamp8(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }
}  // namespace

base::Result<std::unique_ptr<VideoProcessor>, std::string> VideoProcessor::create(std::uint32_t iw, std::uint32_t ih,
                                                                            std::uint32_t ow, std::uint32_t oh,
                                                                            std::shared_ptr<GpuFaults> faults) {
    if (faults && faults->no_video_device) return base::Err{std::string("video aygıtı yok: arabirim desteklenmiyor")};
    if (faults && faults->no_format_support) return base::Err{std::string("ekran kartı BGRA→NV12 dönüşümünü desteklemiyor")};
    if (faults && faults->fail_processor) return base::Err{std::string("video işlemcisi: parametre geçersiz")};
    if (ow == 0 || oh == 0 || (ow & 1) || (oh & 1)) return base::Err{std::string("video işlemcisi: parametre geçersiz")};
    std::unique_ptr<VideoProcessor> p(new VideoProcessor());
    p->in_w_ = iw;
    p->in_h_ = ih;
    p->out_w_ = ow;
    p->out_h_ = oh;
    p->faults_ = std::move(faults);
    return p;
}

base::Status<std::string> VideoProcessor::check_input_view(const InputPicture& t) const {
    if (faults_ && faults_->refuse_input_view) return base::Err{std::string("parametre geçersiz")};
    if (t.format != kInputFormatBgra) return base::Err{std::string("biçim desteklenmiyor")};
    return base::ok;
}

base::Status<std::string> VideoProcessor::blt(const InputPicture& in, Nv12Texture& out) const {
    if (faults_ && faults_->fail_blt) return base::Err{std::string("aygıt meşgul")};
    if (in.width < out_w_ || in.height < out_h_ || in.stride < in.width * 4 ||
        in.pixels.size() < static_cast<std::size_t>(in.stride) * (in.height - 1) + in.width * 4) {
        return base::Err{std::string("girdi dokusu çıktıdan küçük")};
    }
    const std::size_t luma = static_cast<std::size_t>(out_w_) * out_h_;
    if (out.width != out_w_ || out.height != out_h_ || out.data.size() != luma * 3 / 2) {
        out.width = out_w_;
        out.height = out_h_;
        out.data.assign(luma * 3 / 2, 0);
    }
    for (std::uint32_t y = 0; y < out_h_; y += 2) {
        for (std::uint32_t x = 0; x < out_w_; x += 2) {
            double sr = 0, sg = 0, sb = 0;
            for (std::uint32_t dy = 0; dy < 2; ++dy) {
                for (std::uint32_t dx = 0; dx < 2; ++dx) {
                    const std::uint8_t* p = &in.pixels[static_cast<std::size_t>(y + dy) * in.stride + (x + dx) * 4];
                    const double r = p[2] / 255.0, g = p[1] / 255.0, b = p[0] / 255.0;
                    out.data[static_cast<std::size_t>(y + dy) * out_w_ + x + dx] = clamp8(16 + 219 * (kr * r + kg * g + kb * b));
                    sr += r;
                    sg += g;
                    sb += b;
                }
            }
            sr /= 4;
            sg /= 4;
            sb /= 4;
            const double yy = kr * sr + kg * sg + kb * sb;
            std::uint8_t* uv = &out.data[luma + static_cast<std::size_t>(y / 2) * out_w_ + x];
            uv[0] = clamp8(128 + 224 * (sb - yy) / (2 * (1 - kb)));
            uv[1] = clamp8(128 + 224 * (sr - yy) / (2 * (1 - kr)));
        }
    }
    return base::ok;
}

}  // namespace ryn::platform::convert
