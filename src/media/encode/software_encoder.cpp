#include "media/encode/software_encoder.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"

namespace ryn::capture {

namespace mf = platform::mf;
using EK = EncoderError::Kind;

namespace {

struct Setting {
    const char* name;
    mf::CodecProperty property;
    std::uint32_t value;
};

constexpr const char* kTarget = "ryn_capture::mf";

}  // namespace

std::string mf_text(const mf::MfStatus& s) { return s.text.empty() ? mf::code_text(s.code) : s.text; }

Status<EncoderError> check_encoder_params(const EncoderParams& p) {
    if (p.width < 16 || p.height < 16 || (p.width & 1) || (p.height & 1)) {
        return Err{EncoderError{EK::InvalidSetting, fmt::format("boyut {}×{} (çift ve en az 16 olmalı)", p.width, p.height)}};
    }
    if (static_cast<std::uint64_t>(p.width) * 3 * p.height >= (std::uint64_t{1} << 32)) {
        return Err{EncoderError{EK::InvalidSetting, fmt::format("boyut {}×{} çok büyük", p.width, p.height)}};
    }
    if (p.fps < 1 || p.fps > 240) return Err{EncoderError{EK::InvalidSetting, fmt::format("kare hızı {}", p.fps)}};
    if (p.bitrate < 10000) return Err{EncoderError{EK::InvalidSetting, fmt::format("bit hızı {}", p.bitrate)}};
    return ok;
}

std::int64_t sample_time(std::uint64_t index, std::uint32_t fps) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(index, 461168601842ull) * 10000000ull / std::max(fps, 1u));
}
std::int64_t sample_duration(std::uint32_t fps) { return 10000000 / std::max(fps, 1u); }

Result<std::unique_ptr<SoftwareEncoder>, EncoderError> SoftwareEncoder::create(const EncoderParams& p,
                                                                                mf::Library* library) {
    if (auto c = check_encoder_params(p); !c) return Err{c.error()};
    if (!library) return Err{EncoderError{EK::MfUnavailable, "kodlayıcı kitaplığı yüklenemedi"}};
    auto t = library->create_software_h264();
    if (!t) {
        if (t.error().code == mf::Code::class_not_registered) {
            return Err{EncoderError{EK::MfUnavailable, fmt::format("libavcodec'te libx264 kodlayıcısı yok ({})", mf_text(t.error()))}};
        }
        return Err{EncoderError{EK::Create, mf_text(t.error())}};
    }
    std::unique_ptr<SoftwareEncoder> enc(new SoftwareEncoder());
    enc->transform_ = std::move(*t);
    enc->codec_ = enc->transform_->codec_api();
    enc->width_ = p.width;
    enc->height_ = p.height;
    enc->fps_ = p.fps;
    mf::Transform& tr = *enc->transform_;

    const Setting settings[] = {
        {"düşük gecikme", mf::CodecProperty::low_latency, 1},
        {"sabit bit hızı", mf::CodecProperty::rate_control_cbr, 0},
        {"bit hızı", mf::CodecProperty::mean_bit_rate, p.bitrate},
        {"anahtar kare aralığı", mf::CodecProperty::gop_size, p.gop == 0 ? 1 : p.gop},
        {"B karesi yok", mf::CodecProperty::b_picture_count, 0},
    };
    std::vector<const Setting*> failed;
    if (enc->codec_) {
        for (const auto& s : settings) {
            if (!enc->codec_->set_value(s.property, s.value).ok()) failed.push_back(&s);
        }
    } else {
        base::log_event(base::LogLevel::warn, kTarget, "kodlayıcı ICodecAPI sunmuyor; gecikme/anahtar kare ayarları yapılamadı");
        for (const auto& s : settings) failed.push_back(&s);
    }

    mf::MediaType out;
    out.subtype = mf::Subtype::h264;
    out.width = p.width;
    out.height = p.height;
    out.fps = p.fps;
    out.bitrate = p.bitrate;
    out.profile = 100;
    out.progressive = true;
    out.bt709_limited = true;
    if (auto s = tr.set_output_type(0, out); !s.ok()) {
        return Err{EncoderError{EK::MediaType, fmt::format("çıktı tipi {}×{} kabul edilmedi: {}", p.width, p.height, mf_text(s))}};
    }
    std::optional<mf::MediaType> in;
    for (std::uint32_t i = 0; i < 64; ++i) {
        auto t2 = tr.get_input_available_type(0, i);
        if (!t2) break;
        if (t2->subtype == mf::Subtype::nv12) {
            in = *t2;
            break;
        }
    }
    if (!in) return Err{EncoderError{EK::MediaType, "kodlayıcı NV12 girdi tipi sunmuyor"}};
    in->width = p.width;
    in->height = p.height;
    in->fps = p.fps;
    in->progressive = true;
    in->bt709_limited = true;
    if (auto s = tr.set_input_type(0, *in); !s.ok()) {
        return Err{EncoderError{EK::MediaType, fmt::format("girdi tipi kabul edilmedi: {}", mf_text(s))}};
    }
    for (const Setting* s : failed) {
        mf::MfStatus st = enc->codec_ ? enc->codec_->set_value(s->property, s->value)
                                      : mf::MfStatus{mf::Code::invalid_argument, "geçersiz işaretçi"};
        if (!st.ok()) {
            if (s->property == mf::CodecProperty::low_latency) enc->low_latency_ = false;
            base::log_event(base::LogLevel::warn, kTarget, fmt::format("kodlayıcı ayarı uygulanamadı ({}): {}", s->name, mf_text(st)));
        }
    }
    if (!enc->low_latency_) {
        base::log_event(base::LogLevel::warn, kTarget, "kodlayıcı düşük gecikme modunda değil; görüntü birkaç kare geriden gelebilir");
    }
    for (auto m : {mf::Message::begin_streaming, mf::Message::start_of_stream}) {
        if (auto s = tr.process_message(m); !s.ok()) return Err{EncoderError{EK::Create, mf_text(s)}};
    }
    if (auto info = tr.get_output_stream_info(0); !info) return Err{EncoderError{EK::MediaType, mf_text(info.error())}};
    return enc;
}

SoftwareEncoder::~SoftwareEncoder() {
    if (!transform_) return;
    transform_->process_message(mf::Message::end_of_stream);
    transform_->process_message(mf::Message::command_flush);
    transform_->process_message(mf::Message::end_streaming);
}

Result<std::vector<AccessUnit>, EncoderError> SoftwareEncoder::encode(const Nv12Frame& frame) {
    if (frame.width != width_ || frame.height != height_ || frame.width == 0 || frame.height == 0 ||
        (frame.width & 1) || (frame.height & 1) || frame.data.size() != frame.expected_size()) {
        return Err{EncoderError{EK::Encode, fmt::format("kare boyutu uyuşmuyor: {}×{} ({} bayt), beklenen {}×{}", frame.width,
                                                         frame.height, frame.data.size(), width_, height_)}};
    }
    if (frame.data.size() >= (std::size_t{1} << 32)) return Err{EncoderError{EK::Encode, "kare çok büyük"}};
    std::vector<AccessUnit> out;
    mf::InputSample s{frame.data, frame.width, frame.height, sample_time(frame_index_, fps_), sample_duration(fps_)};
    mf::MfStatus st = transform_->process_input(0, s);
    if (st.code == mf::Code::not_accepting) {
        if (auto d = drain(out); !d) return Err{d.error()};
        st = transform_->process_input(0, s);
    }
    if (!st.ok()) return Err{EncoderError{EK::Encode, mf_text(st)}};
    frame_index_ += 1;
    if (auto d = drain(out); !d) return Err{d.error()};
    return out;
}

Status<EncoderError> SoftwareEncoder::drain(std::vector<AccessUnit>& out) {
    int stream_changes = 0;
    std::vector<std::uint8_t> bytes;
    for (int round = 0; round < 256; ++round) {
        mf::MfStatus st = transform_->process_output(0, bytes);
        if (st.ok()) {
            to_annexb_access_unit(bytes, cache_, out);
            continue;
        }
        if (st.code == mf::Code::need_more_input) return ok;
        if (st.code == mf::Code::stream_change && stream_changes < 2) {
            ++stream_changes;
            auto t = transform_->get_output_available_type(0, 0);
            if (!t) return Err{EncoderError{EK::Encode, mf_text(t.error())}};
            if (auto s = transform_->set_output_type(0, *t); !s.ok()) return Err{EncoderError{EK::Encode, mf_text(s)}};
            continue;
        }
        return Err{EncoderError{EK::Encode, mf_text(st)}};
    }
    return Err{EncoderError{EK::Encode, "kodlayıcı çıktısı bitmiyor"}};
}

}  // namespace ryn::capture
