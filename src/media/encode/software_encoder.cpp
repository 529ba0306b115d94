/*
 * Checks encoder settings, computes sample times and runs the software H.264 encoder
 * synchronously. create configures a transform and starts streaming; each encode call then submits
 * one picture and drains the output that is ready. The transform, the parameter set cache and the
 * picture index persist between calls, so pictures must be passed in display order. The parameter
 * check, the time helpers and mf_text also serve the hardware encoder.
 */
#include "media/encode/software_encoder.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"

namespace ryn::media::encode {

using EK = source::EncoderError::Kind;

namespace {

constexpr const char* kSoftwareLogTarget = "ryn_capture::mf";

}  // namespace

// Prefers the text that came with the status and falls back to the general text for its code.
std::string mf_text(const platform::encoder::MfStatus& s) { return s.text.empty() ? platform::encoder::code_text(s.code) : s.text; }

base::Status<source::EncoderError> check_encoder_params(const EncoderParams& p) {
    // The low bit is set in odd numbers. NV12 stores one chroma pair per 2x2 block, so both sides
    // must be even.
    if (p.width < 16 || p.height < 16 || (p.width & 1) || (p.height & 1)) {
        return base::Err{source::EncoderError{EK::InvalidSetting, fmt::format("boyut {}×{} (çift ve en az 16 olmalı)", p.width, p.height)}};
    }
    // Computed in 64 bits so that the test itself cannot wrap. NV12 needs half of this product, so
    // a picture that passes stays below 2^31 bytes.
    if (static_cast<std::uint64_t>(p.width) * 3 * p.height >= (std::uint64_t{1} << 32)) {
        return base::Err{source::EncoderError{EK::InvalidSetting, fmt::format("boyut {}×{} çok büyük", p.width, p.height)}};
    }
    if (p.fps < 1 || p.fps > 240) return base::Err{source::EncoderError{EK::InvalidSetting, fmt::format("kare hızı {}", p.fps)}};
    if (p.bitrate < 10000) return base::Err{source::EncoderError{EK::InvalidSetting, fmt::format("bit hızı {}", p.bitrate)}};
    return base::ok;
}

// Time in units of 100 ns: picture 90 at 60 fps gives 15000000, which is 1.5 seconds. Working from
// the index instead of adding durations keeps rounding errors from piling up. The cap on the index
// keeps the product, about 4.6e18, within a signed 64-bit value.
std::int64_t sample_time(std::uint64_t index, std::uint32_t fps) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(index, 461168601842ull) * 10000000ull / std::max(fps, 1u));
}
// Rounds down, so 60 fps gives 166666. The lower limit of 1 prevents a division by zero.
std::int64_t sample_duration(std::uint32_t fps) { return 10000000 / std::max(fps, 1u); }

// Parameters are checked before the library is touched. The output type is set before the input
// type, and streaming starts only when both are accepted. An error on the way destroys the
// half-built encoder through its unique_ptr.
base::Result<std::unique_ptr<SoftwareEncoder>, source::EncoderError> SoftwareEncoder::create(const EncoderParams& p,
                                                                                platform::encoder::Library* library) {
    if (auto c = check_encoder_params(p); !c) return base::Err{c.error()};
    if (!library) return base::Err{source::EncoderError{EK::MfUnavailable, "kodlayıcı kitaplığı yüklenemedi"}};
    auto t = library->create_software_h264();
    if (!t) {
        // A missing encoder is reported as unavailable, so a caller can tell it from one that
        // exists but could not be created.
        if (t.error().code == platform::encoder::Code::class_not_registered) {
            return base::Err{source::EncoderError{EK::MfUnavailable, fmt::format("libavcodec'te libx264 kodlayıcısı yok ({})", mf_text(t.error()))}};
        }
        return base::Err{source::EncoderError{EK::Create, mf_text(t.error())}};
    }
    std::unique_ptr<SoftwareEncoder> enc(new SoftwareEncoder());
    enc->transform_ = std::move(*t);
    enc->codec_ = enc->transform_->codec_api();
    enc->width_ = p.width;
    enc->height_ = p.height;
    enc->fps_ = p.fps;
    platform::encoder::Transform& tr = *enc->transform_;

    const CodecSetting settings[] = {
        {"düşük gecikme", platform::encoder::CodecProperty::low_latency, 1},
        {"sabit bit hızı", platform::encoder::CodecProperty::rate_control_cbr, 0},
        {"bit hızı", platform::encoder::CodecProperty::mean_bit_rate, p.bitrate},
        {"anahtar kare aralığı", platform::encoder::CodecProperty::gop_size, p.gop == 0 ? 1 : p.gop},
        {"B karesi yok", platform::encoder::CodecProperty::b_picture_count, 0},
    };
    // First of two rounds: what is refused here gets another try after the media types are set.
    // Without a codec interface, the whole list goes to the second round, where each entry fails
    // and low_latency_ turns false.
    std::vector<const CodecSetting*> failed;
    if (enc->codec_) {
        for (const auto& s : settings) {
            if (!enc->codec_->set_value(s.property, s.value).ok()) failed.push_back(&s);
        }
    } else {
        base::log_event(base::LogLevel::warn, kSoftwareLogTarget, "kodlayıcı ICodecAPI sunmuyor; gecikme/anahtar kare ayarları yapılamadı");
        for (const auto& s : settings) failed.push_back(&s);
    }

    platform::encoder::MediaType out;
    out.subtype = platform::encoder::Subtype::h264;
    out.width = p.width;
    out.height = p.height;
    out.fps = p.fps;
    out.bitrate = p.bitrate;
    out.profile = 100;
    out.progressive = true;
    out.bt709_limited = true;
    if (auto s = tr.set_output_type(0, out); !s.ok()) {
        return base::Err{source::EncoderError{EK::MediaType, fmt::format("çıktı tipi {}×{} kabul edilmedi: {}", p.width, p.height, mf_text(s))}};
    }
    std::optional<platform::encoder::MediaType> in;
    // Takes the first NV12 offer as the base, so that fields not overwritten below keep the
    // encoder's values. Unlike in the hardware encoder, a missing offer is an error.
    for (std::uint32_t i = 0; i < 64; ++i) {
        auto t2 = tr.get_input_available_type(0, i);
        if (!t2) break;
        if (t2->subtype == platform::encoder::Subtype::nv12) {
            in = *t2;
            break;
        }
    }
    if (!in) return base::Err{source::EncoderError{EK::MediaType, "kodlayıcı NV12 girdi tipi sunmuyor"}};
    in->width = p.width;
    in->height = p.height;
    in->fps = p.fps;
    in->progressive = true;
    in->bt709_limited = true;
    if (auto s = tr.set_input_type(0, *in); !s.ok()) {
        return base::Err{source::EncoderError{EK::MediaType, fmt::format("girdi tipi kabul edilmedi: {}", mf_text(s))}};
    }
    for (const CodecSetting* s : failed) {
        platform::encoder::MfStatus st = enc->codec_ ? enc->codec_->set_value(s->property, s->value)
                                      : platform::encoder::MfStatus{platform::encoder::Code::invalid_argument, "geçersiz işaretçi"};
        // A setting that fails twice is only logged. Losing low latency is also recorded in the
        // object, since pictures may then come out late.
        if (!st.ok()) {
            if (s->property == platform::encoder::CodecProperty::low_latency) enc->low_latency_ = false;
            base::log_event(base::LogLevel::warn, kSoftwareLogTarget, fmt::format("kodlayıcı ayarı uygulanamadı ({}): {}", s->name, mf_text(st)));
        }
    }
    if (!enc->low_latency_) {
        base::log_event(base::LogLevel::warn, kSoftwareLogTarget, "kodlayıcı düşük gecikme modunda değil; görüntü birkaç kare geriden gelebilir");
    }
    for (auto m : {platform::encoder::Message::begin_streaming, platform::encoder::Message::start_of_stream}) {
        if (auto s = tr.process_message(m); !s.ok()) return base::Err{source::EncoderError{EK::Create, mf_text(s)}};
    }
    if (auto info = tr.get_output_stream_info(0); !info) return base::Err{source::EncoderError{EK::MediaType, mf_text(info.error())}};
    return enc;
}

// Also runs when create gives up halfway. The end of the stream is announced before the flush, and
// streaming is stopped last.
SoftwareEncoder::~SoftwareEncoder() {
    if (!transform_) return;
    transform_->process_message(platform::encoder::Message::end_of_stream);
    transform_->process_message(platform::encoder::Message::command_flush);
    transform_->process_message(platform::encoder::Message::end_streaming);
}

// Returns whatever output is ready after this picture, which may be nothing or more than one
// access unit.
base::Result<std::vector<AccessUnit>, source::EncoderError> SoftwareEncoder::encode(const convert::Nv12Frame& frame) {
    // The byte count must match as well as the sides, because width and height can be changed
    // without resizing data. A 1280x720 picture has 1382400 bytes.
    if (frame.width != width_ || frame.height != height_ || frame.width == 0 || frame.height == 0 ||
        (frame.width & 1) || (frame.height & 1) || frame.data.size() != frame.expected_size()) {
        return base::Err{source::EncoderError{EK::Encode, fmt::format("kare boyutu uyuşmuyor: {}×{} ({} bayt), beklenen {}×{}", frame.width,
                                                         frame.height, frame.data.size(), width_, height_)}};
    }
    if (frame.data.size() >= (std::size_t{1} << 32)) return base::Err{source::EncoderError{EK::Encode, "kare çok büyük"}};
    std::vector<AccessUnit> out;
    platform::encoder::InputSample s{frame.data, frame.width, frame.height, sample_time(frame_index_, fps_), sample_duration(fps_)};
    platform::encoder::MfStatus st = transform_->process_input(0, s);
    // The encoder refuses input while it still holds output. Draining makes room, and the same
    // sample is offered once more; a second refusal is an error.
    if (st.code == platform::encoder::Code::not_accepting) {
        if (auto d = drain(out); !d) return base::Err{d.error()};
        st = transform_->process_input(0, s);
    }
    if (!st.ok()) return base::Err{source::EncoderError{EK::Encode, mf_text(st)}};
    // Advances only after the picture was accepted, so a refused one leaves no gap in the sample
    // times.
    frame_index_ += 1;
    if (auto d = drain(out); !d) return base::Err{d.error()};
    return out;
}

// Fetches output until the encoder asks for more input, which is the only successful way out.
// Units fetched before an error stay in `out`, but encode then returns the error without them.
base::Status<source::EncoderError> SoftwareEncoder::drain(std::vector<AccessUnit>& out) {
    int stream_changes = 0;
    std::vector<std::uint8_t> bytes;
    // Each fetch and each type change uses up one round, so an encoder that never asks for input
    // ends in the error below instead of an endless loop.
    for (int round = 0; round < 256; ++round) {
        platform::encoder::MfStatus st = transform_->process_output(0, bytes);
        if (st.ok()) {
            to_annexb_access_unit(bytes, cache_, out);
            continue;
        }
        if (st.code == platform::encoder::Code::need_more_input) return base::ok;
        // Accepts the newly offered type and fetches again. A third change within one drain falls
        // through to the error return.
        if (st.code == platform::encoder::Code::stream_change && stream_changes < 2) {
            ++stream_changes;
            auto t = transform_->get_output_available_type(0, 0);
            if (!t) return base::Err{source::EncoderError{EK::Encode, mf_text(t.error())}};
            if (auto s = transform_->set_output_type(0, *t); !s.ok()) return base::Err{source::EncoderError{EK::Encode, mf_text(s)}};
            continue;
        }
        return base::Err{source::EncoderError{EK::Encode, mf_text(st)}};
    }
    return base::Err{source::EncoderError{EK::Encode, "kodlayıcı çıktısı bitmiyor"}};
}

}  // namespace ryn::media::encode
