// The real transforms over libavcodec: libx264 as the synchronous software transform, and
// libavcodec's hardware H.264 encoders (when the machine has them) behind an asynchronous shell
// that announces input requests and ready output as events.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <fmt/format.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "platform/encoder/hardware_encoders.hpp"
#include "platform/encoder/transform.hpp"

namespace ryn::platform::encoder {

// Covers each listed code in the switch; the return after it serves a value outside the list, so
// the caller gets text either way.
std::string code_text(Code code) {
    switch (code) {
        case Code::ok: return "işlem başarılı";
        case Code::fail: return "belirtilmemiş hata";
        case Code::need_more_input: return "dönüştürücü daha fazla girdi bekliyor";
        case Code::stream_change: return "dönüştürücünün çıktı tipi değişti";
        case Code::not_accepting: return "dönüştürücü şu anda girdi kabul etmiyor";
        case Code::no_events: return "bekleyen olay yok";
        case Code::no_more_types: return "başka medya tipi yok";
        case Code::not_implemented: return "desteklenmiyor";
        case Code::no_interface: return "arabirim desteklenmiyor";
        case Code::class_not_registered: return "kodlayıcı bulunamadı";
        case Code::invalid_media_type: return "medya tipi geçersiz";
        case Code::invalid_argument: return "parametre geçersiz";
    }
    return "belirtilmemiş hata";
}

namespace {

// An empty text falls back to the code's general wording, so a failure carries a readable message
// even when the caller passes only the code.
MfStatus fail(Code code, std::string text = {}) {
    if (text.empty()) text = code_text(code);
    return MfStatus{code, std::move(text)};
}

std::string av_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    // av_strerror writes a generic message for an unknown error number too, so its return value
    // needs no check and buf ends up terminated.
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// A VA-API device on the first render node that opens; nothing without one.
AVBufferRef* open_vaapi_device() {
    // Tries renderD128 to renderD135 in order. A failed create leaves device null, so there is
    // nothing to release before the next node; on success the caller owns the returned reference.
    for (int n = 128; n < 136; ++n) {
        const std::string node = fmt::format("/dev/dri/renderD{}", n);
        AVBufferRef* device = nullptr;
        if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) == 0) return device;
    }
    return nullptr;
}

// A synchronous encoder transform over one libavcodec encoder. A hardware encoder comes with its
// entry of the candidate table and, when it takes only its own surfaces, the device to make them on.
class AvTransform final : public Transform, public CodecApi {
public:
    // Takes its own reference to the device through av_buffer_ref, so the caller keeps and
    // releases its own, and the transform may outlive whoever made it.
    AvTransform(const AVCodec* codec, bool software, const HardwareH264Encoder* hardware = nullptr,
                AVBufferRef* device = nullptr)
        : codec_(codec), software_(software), hardware_(hardware), device_(device ? av_buffer_ref(device) : nullptr) {}
    ~AvTransform() override { close(); }

    CodecApi* codec_api() override { return this; }

    // Settings made before open() are stored and applied there. Once a context exists, the two
    // rate settings also go straight into it, while the GOP size is refused. The lock is held
    // throughout, so apply_rate() must not take it again.
    MfStatus set_value(CodecProperty p, std::uint32_t v) override {
        std::lock_guard lock(mutex_);
        switch (p) {
            case CodecProperty::low_latency: low_latency_ = v != 0; return {};
            // Nothing to store: apply_rate() sets the maximum rate equal to the target in any
            // case.
            case CodecProperty::rate_control_cbr: return {};
            case CodecProperty::mean_bit_rate:
                if (v == 0) return fail(Code::invalid_argument);
                bitrate_ = v;
                if (ctx_) apply_rate();
                return {};
            case CodecProperty::gop_size:
                // The GOP size is handed to the encoder in open(), so a later value is refused
                // instead of being stored without effect.
                if (ctx_) return fail(Code::not_implemented, "akış sırasında değiştirilemez");
                gop_ = v == 0 ? 1 : v;
                return {};
            case CodecProperty::b_picture_count:
                // open() fixes the number of B-pictures at zero, so zero is the one value that can
                // be honoured.
                return v == 0 ? MfStatus{} : fail(Code::not_implemented);
            case CodecProperty::buffer_size:
                buffer_size_ = v;
                if (ctx_) apply_rate();
                return {};
            case CodecProperty::quality_vs_speed: return {};
            // Only raises a flag; the next process_input() that reaches its picture-type step
            // turns it into one key picture.
            case CodecProperty::force_key_frame: force_key_ = v != 0; return {};
        }
        return fail(Code::invalid_argument);
    }

    // Must come before set_input_type(), which checks the input against the size stored here. A
    // profile of 0 is accepted as well as the three listed ones.
    MfStatus set_output_type(std::uint32_t, const MediaType& t) override {
        if (t.subtype != Subtype::h264) return fail(Code::invalid_media_type);
        if (t.width == 0 || t.height == 0 || t.fps == 0) return fail(Code::invalid_media_type);
        if (t.profile != 0 && t.profile != 100 && t.profile != 77 && t.profile != 66) return fail(Code::invalid_media_type);
        out_ = t;
        have_out_ = true;
        // A zero rate in the type keeps the rate already held, either from set_value() or the
        // default; a nonzero one replaces it.
        if (t.bitrate) bitrate_ = t.bitrate;
        return {};
    }

    base::Result<MediaType, MfStatus> get_output_available_type(std::uint32_t, std::uint32_t index) override {
        // The one type on offer is the type that was set, so a caller counting up from index 0
        // stops at index 1, or at once when none has been set.
        if (index > 0 || !have_out_) return base::Err{fail(Code::no_more_types)};
        return out_;
    }

    base::Result<MediaType, MfStatus> get_input_available_type(std::uint32_t, std::uint32_t index) override {
        if (!have_out_) return base::Err{fail(Code::invalid_media_type, "önce çıktı tipi ayarlanmalı")};
        if (index > 0) return base::Err{fail(Code::no_more_types)};
        // The input type is the output type with the subtype swapped to NV12, so size and frame
        // rate match what set_input_type() compares.
        MediaType t = out_;
        t.subtype = Subtype::nv12;
        return t;
    }

    MfStatus set_input_type(std::uint32_t, const MediaType& t) override {
        // There is no scaler or pixel converter here, so the input must be NV12 of exactly the
        // output size.
        if (!have_out_ || t.subtype != Subtype::nv12 || t.width != out_.width || t.height != out_.height) {
            return fail(Code::invalid_media_type);
        }
        in_ = t;
        have_in_ = true;
        return {};
    }

    MfStatus process_message(Message m) override {
        switch (m) {
            case Message::begin_streaming:
            // Both messages lead to open(), which returns at once when a context exists, so
            // sending one after the other opens the encoder once.
            case Message::start_of_stream: return open();
            case Message::end_of_stream:
                // A null frame puts the encoder into draining: process_output() can then fetch the
                // packets still held back, until it reports need_more_input.
                if (ctx_) avcodec_send_frame(ctx_, nullptr);
                return {};
            case Message::command_flush:
                // Receives finished packets and throws them away until the encoder has no more to
                // give. The context itself stays open.
                if (ctx_) {
                    AVPacket* pkt = av_packet_alloc();
                    while (avcodec_receive_packet(ctx_, pkt) == 0) av_packet_unref(pkt);
                    av_packet_free(&pkt);
                }
                return {};
            case Message::end_streaming: return {};
            case Message::set_device_manager: return {};
        }
        return {};
    }

    base::Result<OutputStreamInfo, MfStatus> get_output_stream_info(std::uint32_t) override {
        return OutputStreamInfo{false, 0, 1};
    }

    // Copies the caller's picture into a reusable frame, uploads it to a device surface when the
    // encoder needs one, and sends it. The packet is fetched separately through process_output().
    MfStatus process_input(std::uint32_t, const InputSample& s) override {
        if (!ctx_) return fail(Code::fail, "akış başlatılmadı");
        // NV12 takes 12 bits a pixel, so 1920x1080 needs 3110400 bytes. Checking the size first
        // keeps the row copies below inside the buffer; the cast makes the product size_t wide.
        if (s.width != static_cast<std::uint32_t>(ctx_->width) || s.height != static_cast<std::uint32_t>(ctx_->height) ||
            s.nv12.size() < static_cast<std::size_t>(s.width) * s.height * 3 / 2) {
            return fail(Code::invalid_argument, "girdi karesi boyutu uyuşmuyor");
        }
        // Allocated on the first picture and reused for later ones, since the size stays fixed
        // while the context is open.
        if (!frame_) {
            frame_ = av_frame_alloc();
            frame_->format = AV_PIX_FMT_NV12;
            frame_->width = ctx_->width;
            frame_->height = ctx_->height;
            if (int e = av_frame_get_buffer(frame_, 0); e < 0) return fail(Code::fail, av_text(e));
        }
        // The encoder may still hold a reference to the previous picture's buffer. This gives the
        // frame a new buffer in that case, so the copy below does not overwrite a picture in use.
        if (int e = av_frame_make_writable(frame_); e < 0) return fail(Code::fail, av_text(e));
        // upload_ exists only for encoders with a device, and its presence selects the upload path
        // further down.
        if (device_ && !upload_) {
            upload_ = av_frame_alloc();
            if (!upload_) return fail(Code::fail, "bellek yetersiz");
        }
        const std::uint8_t* y = s.nv12.data();
        // The interleaved colour plane follows the brightness plane directly: at 1920x1080 it
        // starts at byte 2073600 and has 540 rows of 1920 bytes.
        const std::uint8_t* uv = y + static_cast<std::size_t>(s.width) * s.height;
        // Copied row by row because linesize may be wider than the picture through alignment
        // padding, while the source rows are packed tightly.
        for (std::uint32_t r = 0; r < s.height; ++r) std::memcpy(frame_->data[0] + r * frame_->linesize[0], y + r * s.width, s.width);
        for (std::uint32_t r = 0; r < s.height / 2; ++r) std::memcpy(frame_->data[1] + r * frame_->linesize[1], uv + r * s.width, s.width);
        // Turns a time into a picture number, matching the 1/fps time base set in open(): time 100
        // with duration 20 gives 5. Without a duration the time is used as it is.
        frame_->pts = s.duration > 0 ? s.time / s.duration : s.time;
        {
            // Reads and clears the request under the lock, so one request marks one picture, and a
            // set_value() from another thread falls either before this step or after it.
            std::lock_guard lock(mutex_);
            frame_->pict_type = force_key_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
            force_key_ = false;
        }
        AVFrame* picture = frame_;
        if (upload_) {
            // Into one of the encoder's own surfaces.
            av_frame_unref(upload_);
            // Takes a surface from the pool made in make_surfaces(). Unreferencing the previous
            // one first lets it return to the pool once the encoder has let go of it.
            if (int e = av_hwframe_get_buffer(ctx_->hw_frames_ctx, upload_, 0); e < 0) return fail(Code::fail, av_text(e));
            if (int e = av_hwframe_transfer_data(upload_, frame_, 0); e < 0) return fail(Code::fail, av_text(e));
            // The timestamp and picture type are set on the surface by hand, as the transfer call
            // is used here for the pixels; without them a forced key picture would be lost on this
            // path.
            upload_->pts = frame_->pts;
            upload_->pict_type = frame_->pict_type;
            picture = upload_;
        }
        int e = avcodec_send_frame(ctx_, picture);
        // EAGAIN means the encoder's output must be fetched before it takes more, so it gets its
        // own code instead of a general failure.
        if (e == AVERROR(EAGAIN)) return fail(Code::not_accepting);
        if (e < 0) return fail(Code::fail, av_text(e));
        return {};
    }

    MfStatus process_output(std::uint32_t, std::vector<std::uint8_t>& out) override {
        out.clear();
        if (!ctx_) return fail(Code::need_more_input);
        AVPacket* pkt = av_packet_alloc();
        int e = avcodec_receive_packet(ctx_, pkt);
        MfStatus st;
        // Both "nothing yet" and "fully drained" become need_more_input, so a caller can loop
        // until that code in the middle of a stream and at its end.
        if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) {
            st = fail(Code::need_more_input);
        } else if (e < 0) {
            st = fail(Code::fail, av_text(e));
        } else {
            // Copies the bytes out, because the packet's memory is released just below.
            out.assign(pkt->data, pkt->data + pkt->size);
        }
        av_packet_free(&pkt);
        return st;
    }

private:
    // Needs both media types. On failure ctx_ is null again, so process_input() keeps refusing
    // pictures and a later start message can try once more.
    MfStatus open() {
        if (ctx_) return {};
        if (!have_out_ || !have_in_) return fail(Code::invalid_media_type, "medya tipleri ayarlanmadı");
        ctx_ = avcodec_alloc_context3(codec_);
        if (!ctx_) return fail(Code::fail, "bellek yetersiz");
        ctx_->width = static_cast<int>(out_.width);
        ctx_->height = static_cast<int>(out_.height);
        // One tick is one frame, which is why process_input() supplies picture numbers as
        // timestamps.
        ctx_->time_base = AVRational{1, static_cast<int>(out_.fps)};
        ctx_->framerate = AVRational{static_cast<int>(out_.fps), 1};
        ctx_->pix_fmt = AV_PIX_FMT_NV12;
        // Must run before avcodec_open2, which reads the surface pool and pixel format; it
        // replaces the NV12 format set just above with the VA-API one.
        if (device_) {
            if (auto st = make_surfaces(); !st.ok()) {
                avcodec_free_context(&ctx_);
                return st;
            }
        }
        ctx_->gop_size = static_cast<int>(gop_);
        // Without B-pictures, packets leave in the order the pictures came in, with no wait for a
        // later picture.
        ctx_->max_b_frames = 0;
        // These fields label the stream as limited-range BT.709. No conversion happens here, so
        // the incoming pictures must already be in that form.
        ctx_->colorspace = AVCOL_SPC_BT709;
        ctx_->color_primaries = AVCOL_PRI_BT709;
        ctx_->color_trc = AVCOL_TRC_BT709;
        ctx_->color_range = AVCOL_RANGE_MPEG;
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        apply_rate();
        AVDictionary* opts = nullptr;
        if (software_) {
            // The fastest preset: at 1920x1080 on two cores it keeps every frame well inside one
            // frame interval at 30 fps; the slower presets spend that margin on compression.
            av_dict_set(&opts, "preset", "ultrafast", 0);
            // Turns off x264's lookahead and frame-threading delay, so a picture's packet can be
            // fetched right after it is sent.
            if (low_latency_) av_dict_set(&opts, "tune", "zerolatency", 0);
            const bool main = out_.profile == 77;
            av_dict_set(&opts, "profile", main ? "main" : "high", 0);
            // Makes a picture sent as AV_PICTURE_TYPE_I an IDR picture, where a decoder can start
            // without earlier ones.
            av_dict_set(&opts, "forced-idr", "1", 0);
            // The profile option only caps the tools; the stream's profile follows the tools in
            // use, and the fastest preset turns off every tool beyond Baseline. The 8x8 transform
            // is what makes a stream High (and is the cheapest of its tools); CABAC makes it Main.
            // Constant bit rate through the buffer model (maximum rate = target). Signalling it as
            // strict HRD would freeze the rate: live bit-rate changes are refused in that mode.
            av_dict_set(&opts, "x264-params",
                        main ? "repeat-headers=1:scenecut=0:cabac=1" : "repeat-headers=1:scenecut=0:8x8dct=1", 0);
        } else if (hardware_) {
            // av_dict_set copies the key and the value, so the temporary strings need to live only
            // until the end of the statement.
            for (const auto& o : hardware_->options) av_dict_set(&opts, std::string(o.key).c_str(), std::string(o.value).c_str(), 0);
            av_dict_set(&opts, "profile", std::string(profile_option(out_.profile)).c_str(), 0);
        }
        int e = avcodec_open2(ctx_, codec_, &opts);
        // avcodec_open2 leaves options it did not recognise in the dictionary, so it is freed on
        // success and on failure alike.
        av_dict_free(&opts);
        if (e < 0) {
            avcodec_free_context(&ctx_);
            return fail(Code::fail, av_text(e));
        }
        return {};
    }

    // Needs a context. Called from open() for the first values and from set_value() for live
    // changes.
    void apply_rate() {
        ctx_->bit_rate = bitrate_;
        ctx_->rc_max_rate = bitrate_;
        ctx_->rc_min_rate = 0;
        // With no explicit size the buffer holds a quarter second at the target rate: 4000000
        // gives 1000000 bits. Below 256000 the floor takes over, so 200000 gives 64000 and not
        // 50000.
        const std::uint32_t buffer = buffer_size_ ? buffer_size_ : std::max<std::uint32_t>(bitrate_ / 4, 64000);
        ctx_->rc_buffer_size = static_cast<int>(buffer);
    }

    // The encoder's NV12 surfaces on the device; pictures are uploaded into them.
    MfStatus make_surfaces() {
        AVBufferRef* frames = av_hwframe_ctx_alloc(device_);
        if (!frames) return fail(Code::fail, "bellek yetersiz");
        auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
        fc->format = AV_PIX_FMT_VAAPI;
        fc->sw_format = AV_PIX_FMT_NV12;
        fc->width = ctx_->width;
        fc->height = ctx_->height;
        fc->initial_pool_size = 4;
        // Format and size must be filled in before this call, which creates the pool. On failure
        // the reference is still ours to release.
        if (int e = av_hwframe_ctx_init(frames); e < 0) {
            av_buffer_unref(&frames);
            return fail(Code::fail, av_text(e));
        }
        ctx_->pix_fmt = AV_PIX_FMT_VAAPI;
        ctx_->hw_frames_ctx = frames;  // the context owns it from here
        return {};
    }

    // Each of these calls accepts null and resets the pointer, so this also works for a transform
    // that never opened or has no device.
    void close() {
        av_frame_free(&upload_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
        av_buffer_unref(&device_);
    }

    const AVCodec* codec_;
    bool software_;
    const HardwareH264Encoder* hardware_;
    // An owned reference, or null when the encoder takes pictures from memory.
    AVBufferRef* device_;
    AVFrame* upload_ = nullptr;
    // Held for the whole of set_value(), and in process_input() only while the key picture request
    // is taken.
    std::mutex mutex_;
    // Null until open() succeeds; the other methods use this to tell whether streaming has
    // started.
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    MediaType out_{};
    MediaType in_{};
    bool have_out_ = false;
    bool have_in_ = false;
    bool low_latency_ = false;
    bool force_key_ = false;
    std::uint32_t bitrate_ = 4000000;
    // Zero means not set, and apply_rate() then derives the size from the bit rate.
    std::uint32_t buffer_size_ = 0;
    std::uint32_t gop_ = 1;
};

// Gives a synchronous libavcodec encoder the asynchronous shape: it asks for one picture at a
// time and announces each ready output as an event.
class AsyncShell final : public Transform {
public:
    // Takes ownership of the inner transform. The two queues have no lock, so calls to the shell
    // must not overlap.
    explicit AsyncShell(std::unique_ptr<AvTransform> inner) : inner_(std::move(inner)) {}
    CodecApi* codec_api() override { return inner_->codec_api(); }
    MfStatus set_output_type(std::uint32_t s, const MediaType& t) override { return inner_->set_output_type(s, t); }
    base::Result<MediaType, MfStatus> get_output_available_type(std::uint32_t s, std::uint32_t i) override {
        return inner_->get_output_available_type(s, i);
    }
    base::Result<MediaType, MfStatus> get_input_available_type(std::uint32_t s, std::uint32_t i) override {
        return inner_->get_input_available_type(s, i);
    }
    MfStatus set_input_type(std::uint32_t s, const MediaType& t) override { return inner_->set_input_type(s, t); }
    MfStatus process_message(Message m) override {
        MfStatus st = inner_->process_message(m);
        // The first input request. Later ones come from process_input(), so a caller that waits
        // for events would never begin without this one.
        if (st.ok() && m == Message::start_of_stream) events_.push_back({EventType::need_input, {}});
        return st;
    }
    base::Result<OutputStreamInfo, MfStatus> get_output_stream_info(std::uint32_t s) override {
        return inner_->get_output_stream_info(s);
    }
    // Does the whole round at once: sends the picture, collects the packets that are ready, then
    // asks for the next picture. A refused picture returns its error before any event is queued.
    MfStatus process_input(std::uint32_t s, const InputSample& sample) override {
        MfStatus st = inner_->process_input(s, sample);
        if (!st.ok()) return st;
        std::vector<std::uint8_t> bytes;
        for (;;) {
            MfStatus o = inner_->process_output(s, bytes);
            if (o.code == Code::need_more_input) break;
            if (!o.ok()) {
                // The picture itself was accepted, so an encoding failure is reported as an event
                // carrying the status, not as this call's result.
                events_.push_back({EventType::other, o});
                break;
            }
            // Each queued packet is paired with one have_output event, so a caller should fetch
            // one output per event. The moved-from vector is reused, since the inner
            // process_output() clears it first.
            ready_.push_back(std::move(bytes));
            events_.push_back({EventType::have_output, {}});
        }
        // Queued even when no packet came out, because an encoder that holds pictures back needs
        // more input before it delivers.
        events_.push_back({EventType::need_input, {}});
        return {};
    }
    MfStatus process_output(std::uint32_t, std::vector<std::uint8_t>& out) override {
        if (ready_.empty()) return fail(Code::need_more_input);
        out = std::move(ready_.front());
        ready_.pop_front();
        return {};
    }
    bool is_async() const override { return true; }
    bool device_aware() const override { return true; }
    // Does not wait: an empty queue gives no_events, and otherwise the oldest event is handed over
    // and removed.
    base::Result<Event, MfStatus> get_event() override {
        if (events_.empty()) return base::Err{fail(Code::no_events)};
        Event e = events_.front();
        events_.pop_front();
        return e;
    }

private:
    std::unique_ptr<AvTransform> inner_;
    std::deque<Event> events_;
    std::deque<std::vector<std::uint8_t>> ready_;
};

// A hardware encoder on offer, which builds its transform only when activated. It owns one device
// reference, so copying is disabled; two copies would release the same reference twice.
class AvActivate final : public Activate {
public:
    AvActivate(const AVCodec* codec, const HardwareH264Encoder* entry, AVBufferRef* device)
        : codec_(codec), entry_(entry), device_(device) {}
    ~AvActivate() override { av_buffer_unref(&device_); }
    AvActivate(const AvActivate&) = delete;
    AvActivate& operator=(const AvActivate&) = delete;
    std::optional<std::string> friendly_name() const override {
        // libavcodec may leave long_name null, and building a string from null is undefined.
        return codec_->long_name ? std::optional<std::string>(codec_->long_name) : std::nullopt;
    }
    std::optional<std::uint64_t> adapter_luid() const override { return std::nullopt; }
    std::optional<std::string> vendor_attribute() const override { return std::nullopt; }
    // Can be called more than once, as each transform takes its own device reference. The encoder
    // is not opened yet, so a failure to open shows up at the start message.
    base::Result<std::unique_ptr<Transform>, MfStatus> activate() override {
        return std::unique_ptr<Transform>(
            std::make_unique<AsyncShell>(std::make_unique<AvTransform>(codec_, false, entry_, device_)));
    }

private:
    const AVCodec* codec_;
    const HardwareH264Encoder* entry_;
    AVBufferRef* device_;  // owned; null for encoders that take pictures from memory
};

class AvLibrary final : public Library {
public:
    MfStatus startup() override { return {}; }
    base::Result<std::unique_ptr<Transform>, MfStatus> create_software_h264() override {
        // libx264 is an optional part of a libavcodec build, so its absence is an ordinary error
        // for the caller.
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec) return base::Err{fail(Code::class_not_registered)};
        return std::unique_ptr<Transform>(std::make_unique<AvTransform>(codec, true));
    }
    // Offers follow the order of the candidate table. Having none is an empty list, not an error.
    base::Result<std::vector<std::unique_ptr<Activate>>, MfStatus> enumerate_hardware_h264() override {
        std::vector<std::unique_ptr<Activate>> out;
        for (const auto& entry : hardware_h264_encoders()) {
            const AVCodec* c = avcodec_find_encoder_by_name(std::string(entry.name).c_str());
            // Looks the encoder up by name, since a libavcodec build may lack it.
            if (!c) continue;
            // Without its driver the encoder cannot open: it is not offered, so that no session
            // tries it and warns about it again.
            if (!driver_present(entry)) continue;
            AVBufferRef* device = nullptr;
            if (entry.upload == PictureUpload::vaapi_frames) {
                // Its surfaces live on a render node; without one it cannot take a picture.
                device = open_vaapi_device();
                if (!device) continue;
            }
            // Ownership of the device passes to the new object. It also keeps the address of the
            // table entry, so the table must outlive every offer and transform made from it.
            out.push_back(std::make_unique<AvActivate>(c, &entry, device));
        }
        return out;
    }
};

}  // namespace

base::Result<std::shared_ptr<Library>, std::string> load_library() {
    // A local static is initialised once even when threads race here, so the callers share one
    // library object and the process-wide log level is set a single time.
    static const std::shared_ptr<Library> library = [] {
        av_log_set_level(AV_LOG_FATAL);  // failures come back as our own errors; the library stays quiet
        return std::make_shared<AvLibrary>();
    }();
    return library;
}

}  // namespace ryn::platform::encoder
