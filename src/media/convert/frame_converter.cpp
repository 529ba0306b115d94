/*
 * Converts captured BGRA pictures to NV12 by two paths. convert_gpu runs a texture through a video
 * processor into a ring of three outputs, kept with the processor in the caller's slot between
 * calls. convert_memory pulls the newest frame through take_frame, which sorts out closed
 * sessions, empty slots and changed sizes, and then converts into the caller's memory frame.
 */
#include "media/convert/frame_converter.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace ryn::media::convert {

namespace {
source::CaptureError wrapped(std::string_view text) { return source::CaptureError::frame(fmt::format("ekran kartı dönüşümü: {}", text)); }

// The format number is passed on untranslated, which is why the assertion below requires both
// layers to use the same value for BGRA.
platform::convert::InputPicture picture_of(const platform::capture::Texture& t) { return {t.pixels, t.width, t.height, t.stride, t.format}; }
static_assert(platform::convert::kInputFormatBgra == platform::capture::kFormatBgra);
}  // namespace

base::Result<std::shared_ptr<const platform::convert::Nv12Texture>, source::CaptureError> convert_gpu(std::unique_ptr<FrameConverter>& slot,
                                                                         const platform::capture::Texture& texture, std::uint32_t ow,
                                                                         std::uint32_t oh,
                                                                         const std::shared_ptr<platform::convert::GpuFaults>& faults) {
    // Only the input size is compared; ow and oh are read when a converter is built. The old
    // converter is dropped first, so a failed create leaves the slot empty and the next call
    // builds again.
    if (!slot || slot->input_width != texture.width || slot->input_height != texture.height) {
        slot.reset();
        auto proc = platform::convert::VideoProcessor::create(texture.width, texture.height, ow, oh, faults);
        if (!proc) return base::Err{wrapped(proc.error())};
        auto c = std::make_unique<FrameConverter>();
        c->processor = std::move(*proc);
        for (auto& o : c->outputs) o = std::make_shared<platform::convert::Nv12Texture>();
        c->input_width = texture.width;
        c->input_height = texture.height;
        c->output_width = ow;
        c->output_height = oh;
        slot = std::move(c);
    }
    FrameConverter& c = *slot;
    const platform::capture::Texture* input = &texture;
    // Checked for each frame until the first refusal. From then on this converter uses the copy,
    // so the warning appears once; a rebuild after a size change tries direct input again.
    if (!c.direct_input_failed) {
        if (auto v = c.processor->check_input_view(picture_of(texture)); !v) {
            base::log_event(base::LogLevel::warn, "ryn_capture::gpu",
                      fmt::format("ekran dokusu doğrudan dönüştürülemiyor, ara kopya kullanılacak: {}", v.error()));
            c.direct_input_failed = true;
        }
    }
    if (c.direct_input_failed) {
        c.intermediate = texture;  // the copy on the card
        input = &*c.intermediate;
    }
    // Outputs are used in the order 0, 1, 2, 0. This one is never the output current() returns, so
    // a failed conversion leaves the last good picture intact.
    const std::uint32_t index = c.next_index;
    // A subscriber may still hold the texture of three frames ago: never write into shared bytes.
    if (c.outputs[index].use_count() > 1) c.outputs[index] = std::make_shared<platform::convert::Nv12Texture>(*c.outputs[index]);
    if (auto b = c.processor->blt(picture_of(*input), *c.outputs[index]); !b) {
        return base::Err{wrapped(fmt::format("ekran kartında dönüşüm: {}", b.error()))};
    }
    // The ring moves on only after success; after an error the next call reuses the same index.
    c.produced = true;
    c.last_index = index;
    c.next_index = (index + 1) % 3;
    return std::shared_ptr<const platform::convert::Nv12Texture>(c.outputs[index]);
}

base::Result<TakeResult, source::CaptureError> take_frame(capture::CaptureSession& s) {
    // Tested before taking, so a frame still waiting in a closed slot is not delivered.
    if (s.slot->closed) return base::Err{source::CaptureError::closed()};
    auto f = s.slot->take();
    if (!f) return TakeResult{NoFrame{}};
    // Compares with the unrounded monitor size. The frame is already out of the slot here, so it
    // is dropped along with the SizeChange answer.
    if (f->content_width != s.item_width || f->content_height != s.item_height) return TakeResult{SizeChange{}};
    if (!f->texture) return base::Err{capture::frame_error(*s.device, "doku", "doku yok")};
    if (f->texture->format != platform::capture::kFormatBgra) {
        return base::Err{source::CaptureError::frame(fmt::format("beklenmeyen doku biçimi: DXGI_FORMAT({})", f->texture->format))};
    }
    // The content size can match while the texture holds fewer pixels than the even frame size;
    // reading it would run past the edge, so this also counts as a size change.
    if (f->texture->width < s.frame_width || f->texture->height < s.frame_height) return TakeResult{SizeChange{}};
    return TakeResult{std::move(*f)};
}

base::Result<std::variant<Converted, NoFrame, SizeChange>, source::CaptureError> convert_memory(capture::CaptureSession& s, Nv12Frame& frame) {
    auto taken = take_frame(s);
    if (!taken) return base::Err{taken.error()};
    if (std::holds_alternative<NoFrame>(*taken)) return std::variant<Converted, NoFrame, SizeChange>{NoFrame{}};
    if (std::holds_alternative<SizeChange>(*taken)) return std::variant<Converted, NoFrame, SizeChange>{SizeChange{}};
    // Refers into `taken`, which must outlive the conversion below.
    const platform::capture::Texture& t = *std::get<platform::capture::Frame>(*taken).texture;
    if (t.stride < s.frame_width * 4) {
        return base::Err{source::CaptureError::frame(fmt::format("eşlenen doku geçersiz (satır adımı {}, genişlik {})", t.stride, s.frame_width))};
    }
    // The last row needs no padding after its pixels. For 1366×768 with stride 5504 that is 5464 +
    // 5504 × 767 = 4227032 bytes. The length check must come before first(len), which requires
    // that many elements.
    const std::size_t len = static_cast<std::size_t>(s.frame_width) * 4 + static_cast<std::size_t>(t.stride) * (s.frame_height - 1);
    if (t.pixels.size() < len) return base::Err{source::CaptureError::frame("doku eşleme: doku beklenenden kısa")};
    // `frame` must already have the session's even frame size; a mismatch comes back as a frame
    // error, not a resize.
    auto r = bgra_to_nv12(std::span(t.pixels).first(len), t.stride, s.frame_width, s.frame_height, frame);
    if (!r) return base::Err{source::CaptureError::frame(r.error().text())};
    return std::variant<Converted, NoFrame, SizeChange>{Converted{}};
}

}  // namespace ryn::media::convert
