/*
 * Imitates a hardware video encoder that is driven by events, following a script of faults. The
 * start-of-stream message queues the first request for input; each input then makes a small unit
 * that passes from pending_ to ready_, with one have_output event for each unit released, and
 * normally queues the next request. Callers take events with get_event() and units with
 * process_output(). Libraries and activation objects pass a copy of the script to each transform,
 * while one shared log collects what they all did.
 */
#include "testing/host/fake_encoder_transform.hpp"

#include <deque>

namespace ryn::testing {

namespace {

platform::encoder::MfStatus fail(platform::encoder::Code code) { return platform::encoder::MfStatus{code, code_text(code)}; }

class FakeTransform final : public platform::encoder::Transform, public platform::encoder::CodecApi {
public:
    FakeTransform(FakeScript script, std::shared_ptr<FakeLog> log) : script_(std::move(script)), log_(std::move(log)) {}

    platform::encoder::CodecApi* codec_api() override { return script_.no_codec_api ? nullptr : this; }

    // A refused property returns before anything is logged, so the log holds accepted values only.
    platform::encoder::MfStatus set_value(platform::encoder::CodecProperty p, std::uint32_t v) override {
        if (script_.refused_properties.count(p)) return platform::encoder::MfStatus{platform::encoder::Code::invalid_argument, "ayar reddedildi"};
        std::lock_guard lock(log_->mutex);
        if (p == platform::encoder::CodecProperty::mean_bit_rate) log_->bitrates.push_back(v);
        if (p == platform::encoder::CodecProperty::buffer_size) log_->buffer_sizes.push_back(v);
        // The request waits for the next input. Several requests before that input merge into one,
        // and a value of 0 does not withdraw an earlier one.
        if (p == platform::encoder::CodecProperty::force_key_frame && v) force_key_ = true;
        return {};
    }

    platform::encoder::MfStatus set_output_type(std::uint32_t, const platform::encoder::MediaType& t) override {
        if (script_.refuse_output_type) return fail(platform::encoder::Code::invalid_media_type);
        // Only this profile is refused, so a caller that retries with another one can still
        // succeed. The log keeps the last accepted profile.
        if (script_.refuse_high_profile && t.profile == 100) return fail(platform::encoder::Code::invalid_media_type);
        std::lock_guard lock(log_->mutex);
        log_->profile = t.profile;
        out_ = t;
        return {};
    }
    // Offers a single type at index 0, the one last accepted by set_output_type(); higher indexes
    // end the caller's enumeration.
    base::Result<platform::encoder::MediaType, platform::encoder::MfStatus> get_output_available_type(std::uint32_t, std::uint32_t index) override {
        if (index > 0) return base::Err{fail(platform::encoder::Code::no_more_types)};
        return out_;
    }
    base::Result<platform::encoder::MediaType, platform::encoder::MfStatus> get_input_available_type(std::uint32_t, std::uint32_t) override {
        return base::Err{fail(platform::encoder::Code::not_implemented)};  // the caller builds its own NV12 type
    }
    platform::encoder::MfStatus set_input_type(std::uint32_t, const platform::encoder::MediaType& t) override {
        if (script_.refuse_input_type || t.subtype != platform::encoder::Subtype::nv12) return fail(platform::encoder::Code::invalid_media_type);
        return {};
    }
    platform::encoder::MfStatus process_message(platform::encoder::Message m) override {
        if (m == platform::encoder::Message::begin_streaming && script_.begin_streaming_fails) return fail(platform::encoder::Code::fail);
        // Without this message no input is ever requested before the first process_input(). Other
        // messages succeed without any effect, so units held back by the lag stay in pending_.
        if (m == platform::encoder::Message::start_of_stream) events_.push_back({platform::encoder::EventType::need_input, {}});
        return {};
    }
    base::Result<platform::encoder::OutputStreamInfo, platform::encoder::MfStatus> get_output_stream_info(std::uint32_t) override { return platform::encoder::OutputStreamInfo{}; }

    platform::encoder::MfStatus process_input(std::uint32_t, const platform::encoder::InputSample&) override {
        const std::uint64_t n = ++accepted_;
        log_->inputs++;
        // Inputs count from 1, and the first is a key unit whether or not one was requested.
        const bool key = n == 1 || (force_key_ && !script_.ignore_forced_key_frames);
        // Counts requests that reached an input, including those the script tells the transform to
        // ignore.
        if (force_key_) log_->forced_keys++;
        force_key_ = false;
        auto unit = make_unit(key, n);
        for (const auto& [index, size] : script_.output_sizes) {
            // Sizes only grow a unit: an entry of 3 and 1000 pads the third unit to 1000 bytes,
            // while a size below the unit's own length is ignored.
            if (index == n && size > unit.size()) unit.resize(size, 0xFF);
        }
        pending_.push_back(std::move(unit));
        // The input itself still succeeds; the failure arrives as an event, ahead of any output
        // event from the same input, and again with each later input.
        if (script_.error_after && n >= *script_.error_after) {
            events_.push_back({platform::encoder::EventType::other, platform::encoder::MfStatus{platform::encoder::Code::fail, "aygıt hatası"}});
        }
        // With a value of 5, input 5 can still release output, but from input 6 on the units stay
        // in pending_.
        const bool outputs_stopped = script_.stop_output_after && n > *script_.stop_output_after;
        // Holds back output_lag units: with a lag of 2, inputs 1 and 2 release nothing and input 3
        // releases unit 1.
        while (!outputs_stopped && pending_.size() > script_.output_lag) {
            ready_.push_back(std::move(pending_.front()));
            pending_.pop_front();
            events_.push_back({platform::encoder::EventType::have_output, {}});
        }
        // With a value of 5, a caller that waits for requests sends exactly five inputs: one
        // request comes from the start of the stream and four follow inputs 1 to 4.
        if (!script_.stop_input_after || n < *script_.stop_input_after) events_.push_back({platform::encoder::EventType::need_input, {}});
        return {};
    }
    platform::encoder::MfStatus process_output(std::uint32_t, std::vector<std::uint8_t>& out) override {
        // Normal when called without a have_output event outstanding, since each such event stands
        // for one unit in ready_.
        if (ready_.empty()) return fail(platform::encoder::Code::need_more_input);
        out = std::move(ready_.front());
        ready_.pop_front();
        log_->outputs++;
        return {};
    }
    bool is_async() const override { return !script_.synchronous; }
    bool device_aware() const override { return !script_.not_device_aware; }
    // Returns at once with no_events when the queue is empty, so a caller has to poll rather than
    // block here.
    base::Result<platform::encoder::Event, platform::encoder::MfStatus> get_event() override {
        if (events_.empty()) return base::Err{fail(platform::encoder::Code::no_events)};
        platform::encoder::Event e = events_.front();
        events_.pop_front();
        return e;
    }
    void shutdown() override { log_->shutdowns++; }

private:
    // The last byte is the low 8 bits of the input number, which lets a test match a unit to its
    // input until it repeats: inputs 1 and 257 both end in 1. Key units are 18 bytes long, others
    // 6.
    static std::vector<std::uint8_t> make_unit(bool key, std::uint64_t n) {
        const auto b = static_cast<std::uint8_t>(n);
        if (key) return {0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68, 0xEE, 0, 0, 0, 1, 0x65, b};
        return {0, 0, 0, 1, 0x41, b};
    }

    FakeScript script_;
    std::shared_ptr<FakeLog> log_;
    platform::encoder::MediaType out_{};
    std::deque<platform::encoder::Event> events_;
    std::deque<std::vector<std::uint8_t>> pending_;
    std::deque<std::vector<std::uint8_t>> ready_;
    std::uint64_t accepted_ = 0;
    bool force_key_ = false;
};

}  // namespace

std::unique_ptr<platform::encoder::Transform> make_fake_transform(FakeScript script, std::shared_ptr<FakeLog> log) {
    return std::make_unique<FakeTransform>(std::move(script), std::move(log));
}

FakeActivate::FakeActivate(std::optional<std::string> name, std::optional<std::uint64_t> luid,
                           std::optional<std::string> vendor, FakeScript script, std::shared_ptr<FakeLog> log)
    : name_(std::move(name)), luid_(luid), vendor_(std::move(vendor)), script_(std::move(script)), log_(std::move(log)) {}

// Each success gives a fresh transform whose input count starts over, so its first unit is a key
// unit again. Failed attempts are not counted in the log.
base::Result<std::unique_ptr<platform::encoder::Transform>, platform::encoder::MfStatus> FakeActivate::activate() {
    if (script_.activate_fails) return base::Err{platform::encoder::MfStatus{platform::encoder::Code::fail, "etkinleştirilemedi"}};
    log_->activations++;
    return make_fake_transform(script_, log_);
}

void FakeActivate::shutdown_object() {}

FakeLibrary::FakeLibrary(std::vector<Candidate> c, std::shared_ptr<FakeLog> log, std::shared_ptr<Library> software)
    : candidates(std::move(c)), log_(std::move(log)), software_(std::move(software)) {}

// The scripted failure comes first, then the case of no software library, and only then the real
// request to it. software_made counts successes only.
base::Result<std::unique_ptr<platform::encoder::Transform>, platform::encoder::MfStatus> FakeLibrary::create_software_h264() {
    if (software_fails) return base::Err{*software_fails};
    if (!software_) return base::Err{platform::encoder::MfStatus{platform::encoder::Code::class_not_registered, code_text(platform::encoder::Code::class_not_registered)}};
    auto made = software_->create_software_h264();
    if (made) software_made++;
    return made;
}

base::Result<std::vector<std::unique_ptr<platform::encoder::Activate>>, platform::encoder::MfStatus> FakeLibrary::enumerate_hardware_h264() {
    std::lock_guard lock(mutex);
    std::vector<std::unique_ptr<platform::encoder::Activate>> out;
    // Each call builds new activation objects in candidate order, all writing to the same log, so
    // a test can change the candidates between two enumerations.
    for (const auto& c : candidates) out.push_back(std::make_unique<FakeActivate>(c.name, c.luid, c.vendor, c.script, log_));
    return out;
}

}  // namespace ryn::testing
