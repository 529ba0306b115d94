/*
 * Picks a hardware H.264 encoder for the wanted card, configures it and drives it by polling its
 * events. create tries the candidates in turn, and build sets one up and sends a black picture
 * through it. encode waits for an input request, submits one picture and then waits a limited time
 * for output. pump_events is the one place where events are read; it updates the request and
 * output counters that encode waits on and collects access units through the shared parameter set
 * cache.
 */
#include "media/encode/hardware_encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/log.hpp"

namespace ryn::media::encode {

using EK = source::EncoderError::Kind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kHardwareLogTarget = "ryn_capture::hw";
// Pause between two looks at the event queue, short against the 4.2 ms that a picture lasts at 240
// fps.
constexpr auto kPoll = std::chrono::microseconds(250);

std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

source::EncoderError err(EK k, std::string t) { return source::EncoderError{k, std::move(t)}; }

}  // namespace

// Looks at the four characters after the prefix and ignores the rest. Fewer than eight characters
// after trimming, or a character that is not a hex digit, gives nothing.
std::optional<std::uint32_t> parse_vendor_id(std::string_view attribute) {
    const std::string t = trim(attribute);
    if (t.size() < 8 || !(t.starts_with("VEN_") || t.starts_with("ven_"))) return std::nullopt;
    std::string_view hex(t.data() + 4, 4);
    // One leading plus sign is accepted and skipped, so "VEN_+10D" gives 0x10D.
    if (hex.front() == '+') hex.remove_prefix(1);
    if (hex.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    return v;
}

// The two branches meet without a jump: 256003 still gives 64000, and 256004 gives 64001.
std::uint32_t hardware_buffer_size(std::uint32_t bitrate) { return bitrate < 256004 ? 64000 : bitrate / 4; }

// Returns the first candidate that matches the card and passes build. If none does, the error is
// that of the last failed build, or the initial "no encoder" error when no candidate got as far as
// build.
base::Result<std::unique_ptr<HardwareEncoder>, source::EncoderError> HardwareEncoder::create(std::optional<AdapterId> adapter,
                                                                                const EncoderParams& p,
                                                                                platform::encoder::Library* library) {
    if (!library) return base::Err{err(EK::MfUnavailable, "kodlayıcı kitaplığı yüklenemedi")};
    if (auto s = library->startup(); !s.ok()) return base::Err{err(EK::MfStartup, mf_text(s))};
    source::EncoderError result = err(EK::MfUnavailable, "bu ekran kartında donanım H.264 kodlayıcı yok");
    if (!library->has_enumeration()) return base::Err{err(EK::MfUnavailable, "donanım kodlayıcıları listelenemiyor")};
    auto list = library->enumerate_hardware_h264();
    if (!list) return base::Err{err(EK::Create, fmt::format("donanım kodlayıcıları listelenemedi: {}", mf_text(list.error())))};
    for (auto& candidate : *list) {
        const auto luid = candidate->adapter_luid();
        const auto vendor_text = candidate->vendor_attribute();
        const auto vendor = vendor_text ? parse_vendor_id(*vendor_text) : std::nullopt;
        bool taken = true;
        // The LUID decides when the candidate reports one, because two cards of the same maker
        // share a vendor id. The vendor id is the fallback, and a candidate that reports neither
        // is taken.
        if (adapter) {
            if (luid) taken = *luid == adapter->luid;
            else if (vendor) taken = *vendor == adapter->vendor_id;
        }
        if (!taken) continue;
        std::string name = candidate->friendly_name() ? trim(*candidate->friendly_name()) : std::string();
        if (name.empty()) name = "donanım kodlayıcı";
        else name = *candidate->friendly_name();
        std::unique_ptr<HardwareEncoder> enc(new HardwareEncoder());
        // Set before build, whose warnings print name_.
        enc->name_ = name;
        if (auto b = enc->build(*candidate, p); !b) {
            base::log_event(base::LogLevel::warn, kHardwareLogTarget,
                      fmt::format("donanım kodlayıcı kullanılamadı ({}): {}", name, source::describe_encoder_error(b.error())));
            result = b.error();
            continue;
        }
        // Ownership of the candidate moves only after success. When build fails, the destructor of
        // enc therefore shuts down the transform but not the activation object, which is still in
        // the list.
        enc->activate_ = std::move(candidate);
        return enc;
    }
    return base::Err{result};
}

// Runs in a fixed order: unlock, device manager, stream ids, first round of settings, output type,
// input type, second round of settings, start of streaming, warm-up. An error at a required step
// returns at once and leaves the clean-up to the destructor.
base::Status<source::EncoderError> HardwareEncoder::build(platform::encoder::Activate& candidate, const EncoderParams& p) {
    if (auto c = check_encoder_params(p); !c) return base::Err{c.error()};
    auto t = candidate.activate();
    if (!t) return base::Err{err(EK::Create, mf_text(t.error()))};
    transform_ = std::move(*t);
    platform::encoder::Transform& tr = *transform_;
    width_ = p.width;
    height_ = p.height;
    fps_ = std::max(p.fps, 1u);
    // A synchronous transform is refused because encode and pump_events depend entirely on its
    // events.
    if (!tr.is_async()) return base::Err{err(EK::Create, "eşzamanlı donanım kodlayıcı desteklenmiyor")};
    if (auto s = tr.unlock_async(); !s.ok()) return base::Err{err(EK::Create, mf_text(s))};
    (void)tr.set_low_latency_attribute();
    if (!tr.device_aware()) return base::Err{err(EK::Create, "kodlayıcı ekran kartı yüzeyi kabul etmiyor")};
    if (auto s = tr.process_message(platform::encoder::Message::set_device_manager); !s.ok()) return base::Err{err(EK::Create, mf_text(s))};
    // Without reported ids, both streams keep their default id 0.
    if (auto ids = tr.get_stream_ids()) {
        input_stream_ = ids->first;
        output_stream_ = ids->second;
    }
    codec_ = tr.codec_api();
    const CodecSetting settings[] = {
        {"tampon (anahtar kare sınırı)", platform::encoder::CodecProperty::buffer_size, hardware_buffer_size(p.bitrate)},
        {"hız/kalite dengesi", platform::encoder::CodecProperty::quality_vs_speed, 0},
        {"düşük gecikme", platform::encoder::CodecProperty::low_latency, 1},
        {"sabit bit hızı", platform::encoder::CodecProperty::rate_control_cbr, 0},
        {"bit hızı", platform::encoder::CodecProperty::mean_bit_rate, p.bitrate},
        {"anahtar kare aralığı", platform::encoder::CodecProperty::gop_size, p.gop == 0 ? 1 : p.gop},
        {"B karesi yok", platform::encoder::CodecProperty::b_picture_count, 0},
    };
    // Settings refused here are tried again once both media types are set, and only a second
    // refusal is logged. The pointers refer to the local array, which lives until build returns.
    std::vector<const CodecSetting*> kept;
    for (const auto& s : settings) {
        if (!codec_ || !codec_->set_value(s.property, s.value).ok()) kept.push_back(&s);
    }
    platform::encoder::MediaType out;
    out.subtype = platform::encoder::Subtype::h264;
    out.width = p.width;
    out.height = p.height;
    out.fps = fps_;
    out.bitrate = p.bitrate;
    out.progressive = true;
    out.bt709_limited = true;
    platform::encoder::MfStatus refusal;
    bool set = false;
    // H.264 profile numbers, High first and Main as the fallback. `refusal` keeps the status of
    // the last attempt for the error text.
    for (std::uint32_t profile : {100u, 77u}) {
        out.profile = profile;
        refusal = tr.set_output_type(output_stream_, out);
        if (refusal.ok()) {
            set = true;
            break;
        }
    }
    if (!set) {
        return base::Err{err(EK::MediaType, fmt::format("çıktı tipi {}×{} kabul edilmedi: {}", p.width, p.height, mf_text(refusal)))};
    }
    std::optional<platform::encoder::MediaType> in;
    // Looks for an NV12 type among at most 64 offers. Starting from the encoder's own offer keeps
    // the fields that are not overwritten below; without an offer, a default type is filled in and
    // set_input_type decides.
    for (std::uint32_t i = 0; i < 64; ++i) {
        auto a = tr.get_input_available_type(input_stream_, i);
        if (!a) break;
        if (a->subtype == platform::encoder::Subtype::nv12) {
            in = *a;
            break;
        }
    }
    if (!in) in = platform::encoder::MediaType{};
    in->subtype = platform::encoder::Subtype::nv12;
    in->width = p.width;
    in->height = p.height;
    in->fps = fps_;
    in->progressive = true;
    in->bt709_limited = true;
    if (auto s = tr.set_input_type(input_stream_, *in); !s.ok()) {
        return base::Err{err(EK::MediaType, fmt::format("girdi tipi kabul edilmedi: {}", mf_text(s)))};
    }
    for (const CodecSetting* s : kept) {
        // With no codec interface, each kept setting ends as no_interface, so low_latency_ becomes
        // false and a warning is logged for each. None of this makes build fail.
        platform::encoder::MfStatus st = codec_ ? codec_->set_value(s->property, s->value) : platform::encoder::MfStatus{platform::encoder::Code::no_interface, platform::encoder::code_text(platform::encoder::Code::no_interface)};
        if (!st.ok()) {
            if (s->property == platform::encoder::CodecProperty::low_latency) low_latency_ = false;
            base::log_event(base::LogLevel::warn, kHardwareLogTarget, fmt::format("donanım kodlayıcı ayarı uygulanamadı ({}): {}", s->name, mf_text(st)));
        }
    }
    // Only the success of the query matters here; the returned info is not used.
    if (auto info = tr.get_output_stream_info(output_stream_); !info) return base::Err{err(EK::MediaType, mf_text(info.error()))};
    for (auto m : {platform::encoder::Message::begin_streaming, platform::encoder::Message::start_of_stream}) {
        if (auto s = tr.process_message(m); !s.ok()) return base::Err{err(EK::Create, mf_text(s))};
    }
    // Warm-up with one black picture so that the first real picture does not wait for start-up.
    convert::Nv12Frame black = convert::Nv12Frame::black(p.width, p.height);
    // The access units of this picture are dropped, but its parameter sets stay in cache_ and the
    // counters advance, so the first real picture has index 1. If the output takes longer than 60
    // ms, encode already raises allowed_lag_ to 1 here.
    auto warm = encode(black.data);
    if (!warm) return base::Err{warm.error()};
    const auto until = Clock::now() + std::chrono::milliseconds(250);
    std::vector<AccessUnit> discard;
    // Gives a slow start another 250 ms. Silence after that is only logged, while an event error
    // fails build and lets create try the next candidate.
    while (frames_output_ == 0 && Clock::now() < until) {
        std::this_thread::sleep_for(kPoll);
        if (auto s = pump_events(discard); !s) return base::Err{s.error()};
    }
    if (frames_output_ == 0) {
        base::log_event(base::LogLevel::warn, kHardwareLogTarget, fmt::format("donanım kodlayıcı ({}) hazırlık karesine çıktı vermedi", name_));
    }
    return base::ok;
}

// Ends the stream, flushes and stops streaming before shutting the transform down, and the
// activation object follows last. Either pointer can be null after a failed build, and the
// statuses are ignored because nothing can be done about them here.
HardwareEncoder::~HardwareEncoder() {
    if (transform_) {
        transform_->process_message(platform::encoder::Message::end_of_stream);
        transform_->process_message(platform::encoder::Message::command_flush);
        transform_->process_message(platform::encoder::Message::end_streaming);
        transform_->shutdown();
    }
    if (activate_) activate_->shutdown_object();
}

base::Result<std::vector<AccessUnit>, source::EncoderError> HardwareEncoder::encode(std::span<const std::uint8_t> nv12) {
    std::vector<AccessUnit> out;
    if (auto s = pump_events(out); !s) return base::Err{s.error()};
    const auto polled = Clock::now();
    // A picture may be submitted only against an open input request. pump_events raises
    // need_input_, and each submission uses up one; if none arrives within 250 ms, the call fails.
    while (need_input_ == 0) {
        if (Clock::now() - polled >= std::chrono::milliseconds(250)) {
            return base::Err{err(EK::Encode, "donanım kodlayıcı yeni kare kabul etmiyor")};
        }
        std::this_thread::sleep_for(kPoll);
        if (auto s = pump_events(out); !s) return base::Err{s.error()};
    }
    platform::encoder::InputSample sample{nv12, width_, height_, sample_time(frames_submitted_, fps_), sample_duration(fps_)};
    if (auto s = transform_->process_input(input_stream_, sample); !s.ok()) return base::Err{err(EK::Encode, mf_text(s))};
    need_input_ -= 1;
    frames_submitted_ += 1;
    const std::uint64_t before = frames_output_;
    const auto start = Clock::now();
    // With an allowed lag of 0, this waits until the output has caught up with the picture just
    // submitted. After 60 ms, a lag of 1 or 2 is accepted for good: with 5 submitted and 4 out,
    // allowed_lag_ becomes 1, and the next call is content with 5 out of 6. A larger lag is not
    // adopted, so later calls wait the full time again.
    while (frames_output_ + allowed_lag_ < frames_submitted_) {
        if (auto s = pump_events(out); !s) return base::Err{s.error()};
        if (frames_output_ + allowed_lag_ >= frames_submitted_) break;
        if (Clock::now() - start >= std::chrono::milliseconds(60)) {
            const std::uint64_t lag = frames_submitted_ - frames_output_;
            if (lag > allowed_lag_ && lag < 3) {
                base::log_event(base::LogLevel::warn, kHardwareLogTarget, fmt::format("donanım kodlayıcı ({}) çıktıyı {} kare geriden veriyor", name_, lag));
                allowed_lag_ = lag;
            }
            break;
        }
        std::this_thread::sleep_for(kPoll);
    }
    if (frames_output_ == before) {
        if (++no_output_count_ >= 30) return base::Err{err(EK::Encode, "donanım kodlayıcı çıktı üretmiyor")};
    } else {
        no_output_count_ = 0;
    }
    return out;
}

// Handles the events that are ready and returns ok as soon as none is left, without sleeping.
// Units are appended to `out`, so a caller can gather several rounds in one vector.
base::Status<source::EncoderError> HardwareEncoder::pump_events(std::vector<AccessUnit>& out) {
    std::vector<std::uint8_t> bytes;
    // The bound keeps one call finite under a flood of events; what remains is read by the next
    // call.
    for (int i = 0; i < 256; ++i) {
        auto ev = transform_->get_event();
        if (!ev) {
            if (ev.error().code == platform::encoder::Code::no_events) return base::ok;
            return base::Err{err(EK::Encode, fmt::format("kodlayıcı olayı: {}", mf_text(ev.error())))};
        }
        if (!ev->status.ok()) return base::Err{err(EK::Encode, fmt::format("kodlayıcı hata bildirdi: {}", mf_text(ev->status)))};
        if (ev->type == platform::encoder::EventType::need_input) {
            if (need_input_ != UINT32_MAX) need_input_ += 1;
        } else if (ev->type == platform::encoder::EventType::have_output) {
            // A stream change delivers no data: the new type has to be accepted first and the same
            // output fetched again, with three attempts in total.
            for (int attempt = 0; attempt < 3; ++attempt) {
                platform::encoder::MfStatus st = transform_->process_output(output_stream_, bytes);
                if (st.code == platform::encoder::Code::stream_change) {
                    auto t = transform_->get_output_available_type(output_stream_, 0);
                    if (!t) return base::Err{err(EK::Encode, mf_text(t.error()))};
                    if (auto s = transform_->set_output_type(output_stream_, *t); !s.ok()) return base::Err{err(EK::Encode, mf_text(s))};
                    continue;
                }
                if (st.code == platform::encoder::Code::need_more_input) break;
                if (!st.ok()) return base::Err{err(EK::Encode, mf_text(st))};
                const std::size_t n = out.size();
                to_annexb_access_unit(bytes, cache_, out);
                // Counts a picture only if the buffer gave an access unit. Data without a start
                // code leaves the counter alone, so encode goes on waiting.
                if (out.size() > n) frames_output_ += 1;
                break;
            }
        }
    }
    return base::ok;
}

}  // namespace ryn::media::encode
