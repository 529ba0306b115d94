#pragma once
// A transform-shaped encoder interface: media types, input and output processing with
// need-more-input and stream-change answers, codec settings (low latency, rate control, bit rate,
// key-frame interval, forced key frames) and, for asynchronous transforms, a polled event queue.
// The software transform is libx264 through libavcodec; hardware transforms are libavcodec's
// hardware encoders when the machine has them. A scripted fake drives the asynchronous logic.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace ryn::platform::encoder {

// Result codes in the manner of the system's status values.
enum class Code {
    ok,
    fail,
    need_more_input,     // the transform wants more input before it can give output
    stream_change,       // the output type must be set again
    not_accepting,       // drain output before giving more input
    no_events,           // no queued event
    no_more_types,       // index past the last available type
    not_implemented,
    no_interface,
    class_not_registered,
    invalid_media_type,
    invalid_argument,
};

struct MfStatus {
    Code code = Code::ok;
    std::string text;
    bool ok() const { return code == Code::ok; }
    static MfStatus success() { return {}; }
};

// Text for a code without a message of its own.
std::string code_text(Code code);

enum class Subtype { h264, nv12, i420 };

struct MediaType {
    Subtype subtype = Subtype::nv12;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate = 0;
    std::uint32_t profile = 0;      // 100 High, 77 Main
    bool progressive = false;
    bool bt709_limited = false;     // BT.709 matrix, primaries, transfer; range 16-235
};

enum class CodecProperty {
    low_latency,
    rate_control_cbr,
    mean_bit_rate,
    gop_size,
    b_picture_count,
    buffer_size,
    quality_vs_speed,
    force_key_frame,
};

class CodecApi {
public:
    virtual ~CodecApi() = default;
    virtual MfStatus set_value(CodecProperty property, std::uint32_t value) = 0;
};

enum class Message {
    begin_streaming,
    start_of_stream,
    end_of_stream,
    command_flush,
    end_streaming,
    set_device_manager,
};

// One input picture: NV12 bytes (memory or a card texture's storage) with its time stamps in
// 100-nanosecond units.
struct InputSample {
    std::span<const std::uint8_t> nv12;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int64_t time = 0;
    std::int64_t duration = 0;
};

struct OutputStreamInfo {
    bool provides_samples = false;
    std::uint32_t size = 0;
    std::uint32_t alignment = 1;
};

enum class EventType { need_input = 601, have_output = 602, other = 0 };

struct Event {
    EventType type = EventType::other;
    MfStatus status;  // a failure status means the transform reports an error
};

class Transform {
public:
    virtual ~Transform() = default;

    virtual CodecApi* codec_api() = 0;  // nothing when the transform offers no codec settings
    virtual MfStatus set_output_type(std::uint32_t stream, const MediaType& type) = 0;
    virtual base::Result<MediaType, MfStatus> get_output_available_type(std::uint32_t stream, std::uint32_t index) = 0;
    virtual base::Result<MediaType, MfStatus> get_input_available_type(std::uint32_t stream, std::uint32_t index) = 0;
    virtual MfStatus set_input_type(std::uint32_t stream, const MediaType& type) = 0;
    virtual MfStatus process_message(Message message) = 0;
    virtual base::Result<OutputStreamInfo, MfStatus> get_output_stream_info(std::uint32_t stream) = 0;
    virtual MfStatus process_input(std::uint32_t stream, const InputSample& sample) = 0;
    // On success `out` holds the bytes of one output buffer (possibly empty).
    virtual MfStatus process_output(std::uint32_t stream, std::vector<std::uint8_t>& out) = 0;

    // Asynchronous transforms.
    virtual bool is_async() const { return false; }
    virtual bool device_aware() const { return false; }
    virtual MfStatus unlock_async() { return MfStatus::success(); }
    virtual MfStatus set_low_latency_attribute() { return MfStatus::success(); }
    virtual base::Result<std::pair<std::uint32_t, std::uint32_t>, MfStatus> get_stream_ids() {
        return base::Err{MfStatus{Code::not_implemented, code_text(Code::not_implemented)}};
    }
    // Polls one queued event; Code::no_events when none.
    virtual base::Result<Event, MfStatus> get_event() {
        return base::Err{MfStatus{Code::no_events, code_text(Code::no_events)}};
    }
    virtual void shutdown() {}
};

// One hardware encoder found by the enumeration, not yet activated.
class Activate {
public:
    virtual ~Activate() = default;
    virtual std::optional<std::string> friendly_name() const = 0;
    virtual std::optional<std::uint64_t> adapter_luid() const = 0;
    virtual std::optional<std::string> vendor_attribute() const = 0;
    virtual base::Result<std::unique_ptr<Transform>, MfStatus> activate() = 0;
    virtual void shutdown_object() {}
};

// The process-wide encoder library as the encoders see it.
class Library {
public:
    virtual ~Library() = default;
    // Starts the library for use (the first call decides; later calls repeat the answer).
    virtual MfStatus startup() = 0;
    virtual base::Result<std::unique_ptr<Transform>, MfStatus> create_software_h264() = 0;
    virtual base::Result<std::vector<std::unique_ptr<Activate>>, MfStatus> enumerate_hardware_h264() = 0;
    virtual bool has_enumeration() const { return true; }
    virtual bool has_device_manager() const { return true; }
    virtual bool has_surface_buffer() const { return true; }
};

// The real library over libavcodec; loaded once per process. An error text when the encoders
// cannot be used at all.
base::Result<std::shared_ptr<Library>, std::string> load_library();

}  // namespace ryn::platform::encoder
