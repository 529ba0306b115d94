/*
 * Checks sizes and buffer lengths, then leaves the pixel work to bgra_to_nv12_planes, which relies
 * on those checks. create fixes the output size and blt holds the input against it. The shared
 * fault flags are read at call time, so setting one can also affect an existing processor.
 */
#include "platform/convert/video_processor.hpp"

#include "platform/convert/bgra_to_nv12.hpp"

namespace ryn::platform::convert {

base::Result<std::unique_ptr<VideoProcessor>, std::string> VideoProcessor::create(std::uint32_t iw, std::uint32_t ih,
                                                                            std::uint32_t ow, std::uint32_t oh,
                                                                            std::shared_ptr<GpuFaults> faults) {
    if (faults && faults->no_video_device) return base::Err{std::string("video aygıtı yok: arabirim desteklenmiyor")};
    if (faults && faults->no_format_support) return base::Err{std::string("ekran kartı BGRA→NV12 dönüşümünü desteklemiyor")};
    if (faults && faults->fail_processor) return base::Err{std::string("video işlemcisi: parametre geçersiz")};
    // Chroma is stored once per 2x2 block, so odd sizes are refused: 1281x720 fails here.
    if (ow == 0 || oh == 0 || (ow & 1) || (oh & 1)) return base::Err{std::string("video işlemcisi: parametre geçersiz")};
    std::unique_ptr<VideoProcessor> p(new VideoProcessor());
    p->in_w_ = iw;
    p->in_h_ = ih;
    p->out_w_ = ow;
    p->out_h_ = oh;
    p->faults_ = std::move(faults);
    return p;
}

// blt does not look at the format, so ask this first.
base::Status<std::string> VideoProcessor::check_input_view(const InputPicture& t) const {
    if (faults_ && faults_->refuse_input_view) return base::Err{std::string("parametre geçersiz")};
    if (t.format != kInputFormatBgra) return base::Err{std::string("biçim desteklenmiyor")};
    return base::ok;
}

base::Status<std::string> VideoProcessor::blt(const InputPicture& in, Nv12Texture& out) const {
    if (faults_ && faults_->fail_blt) return base::Err{std::string("aygıt meşgul")};
    // The last row needs only its pixels, not a full stride: 4x2 pixels with stride 20 need 20 * 1
    // + 16 = 36 bytes. The height is at least 2 by then, so height - 1 cannot wrap.
    if (in.width < out_w_ || in.height < out_h_ || in.stride < in.width * 4 ||
        in.pixels.size() < static_cast<std::size_t>(in.stride) * (in.height - 1) + in.width * 4) {
        return base::Err{std::string("girdi dokusu çıktıdan küçük")};
    }
    const std::size_t luma = static_cast<std::size_t>(out_w_) * out_h_;
    // A texture that already fits keeps its buffer. 1280x720 takes 921600 * 3 / 2 = 1382400 bytes.
    if (out.width != out_w_ || out.height != out_h_ || out.data.size() != luma * 3 / 2) {
        out.width = out_w_;
        out.height = out_h_;
        out.data.assign(luma * 3 / 2, 0);
    }
    // The output's size from the top-left corner of the input: a larger input is cropped.
    std::span<std::uint8_t> all(out.data);
    bgra_to_nv12_planes(in.pixels, in.stride, out_w_, out_h_, all.first(luma), all.subspan(luma));
    return base::ok;
}

}  // namespace ryn::platform::convert
