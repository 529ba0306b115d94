#include "testing/host/fake_encoder_transform.hpp"

#include <deque>

namespace ryn::testing {

namespace {

platform::mf::MfStatus fail(platform::mf::Code code) { return platform::mf::MfStatus{code, code_text(code)}; }

class FakeTransform final : public platform::mf::Transform, public platform::mf::CodecApi {
public:
    FakeTransform(FakeScript script, std::shared_ptr<FakeLog> log) : script_(std::move(script)), log_(std::move(log)) {}

    platform::mf::CodecApi* codec_api() override { return script_.no_codec_api ? nullptr : this; }

    platform::mf::MfStatus set_value(platform::mf::CodecProperty p, std::uint32_t v) override {
        if (script_.refused_properties.count(p)) return platform::mf::MfStatus{platform::mf::Code::invalid_argument, "ayar reddedildi"};
        std::lock_guard lock(log_->mutex);
        if (p == platform::mf::CodecProperty::mean_bit_rate) log_->bitrates.push_back(v);
        if (p == platform::mf::CodecProperty::buffer_size) log_->buffer_sizes.push_back(v);
        if (p == platform::mf::CodecProperty::force_key_frame && v) force_key_ = true;
        return {};
    }

    platform::mf::MfStatus set_output_type(std::uint32_t, const platform::mf::MediaType& t) override {
        if (script_.refuse_output_type) return fail(platform::mf::Code::invalid_media_type);
        if (script_.refuse_high_profile && t.profile == 100) return fail(platform::mf::Code::invalid_media_type);
        std::lock_guard lock(log_->mutex);
        log_->profile = t.profile;
        out_ = t;
        return {};
    }
    Result<platform::mf::MediaType, platform::mf::MfStatus> get_output_available_type(std::uint32_t, std::uint32_t index) override {
        if (index > 0) return Err{fail(platform::mf::Code::no_more_types)};
        return out_;
    }
    Result<platform::mf::MediaType, platform::mf::MfStatus> get_input_available_type(std::uint32_t, std::uint32_t) override {
        return Err{fail(platform::mf::Code::not_implemented)};  // the caller builds its own NV12 type
    }
    platform::mf::MfStatus set_input_type(std::uint32_t, const platform::mf::MediaType& t) override {
        if (script_.refuse_input_type || t.subtype != platform::mf::Subtype::nv12) return fail(platform::mf::Code::invalid_media_type);
        return {};
    }
    platform::mf::MfStatus process_message(platform::mf::Message m) override {
        if (m == platform::mf::Message::begin_streaming && script_.begin_streaming_fails) return fail(platform::mf::Code::fail);
        if (m == platform::mf::Message::start_of_stream) events_.push_back({platform::mf::EventType::need_input, {}});
        return {};
    }
    Result<platform::mf::OutputStreamInfo, platform::mf::MfStatus> get_output_stream_info(std::uint32_t) override { return platform::mf::OutputStreamInfo{}; }

    platform::mf::MfStatus process_input(std::uint32_t, const platform::mf::InputSample&) override {
        const std::uint64_t n = ++accepted_;
        log_->inputs++;
        const bool key = n == 1 || (force_key_ && !script_.ignore_forced_key_frames);
        if (force_key_) log_->forced_keys++;
        force_key_ = false;
        auto unit = make_unit(key, n);
        for (const auto& [index, size] : script_.output_sizes) {
            if (index == n && size > unit.size()) unit.resize(size, 0xFF);
        }
        pending_.push_back(std::move(unit));
        if (script_.error_after && n >= *script_.error_after) {
            events_.push_back({platform::mf::EventType::other, platform::mf::MfStatus{platform::mf::Code::fail, "aygıt hatası"}});
        }
        const bool outputs_stopped = script_.stop_output_after && n > *script_.stop_output_after;
        while (!outputs_stopped && pending_.size() > script_.output_lag) {
            ready_.push_back(std::move(pending_.front()));
            pending_.pop_front();
            events_.push_back({platform::mf::EventType::have_output, {}});
        }
        if (!script_.stop_input_after || n < *script_.stop_input_after) events_.push_back({platform::mf::EventType::need_input, {}});
        return {};
    }
    platform::mf::MfStatus process_output(std::uint32_t, std::vector<std::uint8_t>& out) override {
        if (ready_.empty()) return fail(platform::mf::Code::need_more_input);
        out = std::move(ready_.front());
        ready_.pop_front();
        log_->outputs++;
        return {};
    }
    bool is_async() const override { return !script_.synchronous; }
    bool device_aware() const override { return !script_.not_device_aware; }
    Result<platform::mf::Event, platform::mf::MfStatus> get_event() override {
        if (events_.empty()) return Err{fail(platform::mf::Code::no_events)};
        platform::mf::Event e = events_.front();
        events_.pop_front();
        return e;
    }
    void shutdown() override { log_->shutdowns++; }

private:
    static std::vector<std::uint8_t> make_unit(bool key, std::uint64_t n) {
        const auto b = static_cast<std::uint8_t>(n);
        if (key) return {0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68, 0xEE, 0, 0, 0, 1, 0x65, b};
        return {0, 0, 0, 1, 0x41, b};
    }

    FakeScript script_;
    std::shared_ptr<FakeLog> log_;
    platform::mf::MediaType out_{};
    std::deque<platform::mf::Event> events_;
    std::deque<std::vector<std::uint8_t>> pending_;
    std::deque<std::vector<std::uint8_t>> ready_;
    std::uint64_t accepted_ = 0;
    bool force_key_ = false;
};

}  // namespace

std::unique_ptr<platform::mf::Transform> make_fake_transform(FakeScript script, std::shared_ptr<FakeLog> log) {
    return std::make_unique<FakeTransform>(std::move(script), std::move(log));
}

FakeActivate::FakeActivate(std::optional<std::string> name, std::optional<std::uint64_t> luid,
                           std::optional<std::string> vendor, FakeScript script, std::shared_ptr<FakeLog> log)
    : name_(std::move(name)), luid_(luid), vendor_(std::move(vendor)), script_(std::move(script)), log_(std::move(log)) {}

Result<std::unique_ptr<platform::mf::Transform>, platform::mf::MfStatus> FakeActivate::activate() {
    if (script_.activate_fails) return Err{platform::mf::MfStatus{platform::mf::Code::fail, "etkinleştirilemedi"}};
    log_->activations++;
    return make_fake_transform(script_, log_);
}

void FakeActivate::shutdown_object() {}

FakeLibrary::FakeLibrary(std::vector<Candidate> c, std::shared_ptr<FakeLog> log, std::shared_ptr<Library> software)
    : candidates(std::move(c)), log_(std::move(log)), software_(std::move(software)) {}

Result<std::unique_ptr<platform::mf::Transform>, platform::mf::MfStatus> FakeLibrary::create_software_h264() {
    if (software_fails) return Err{*software_fails};
    if (!software_) return Err{platform::mf::MfStatus{platform::mf::Code::class_not_registered, code_text(platform::mf::Code::class_not_registered)}};
    auto made = software_->create_software_h264();
    if (made) software_made++;
    return made;
}

Result<std::vector<std::unique_ptr<platform::mf::Activate>>, platform::mf::MfStatus> FakeLibrary::enumerate_hardware_h264() {
    std::lock_guard lock(mutex);
    std::vector<std::unique_ptr<platform::mf::Activate>> out;
    for (const auto& c : candidates) out.push_back(std::make_unique<FakeActivate>(c.name, c.luid, c.vendor, c.script, log_));
    return out;
}

}  // namespace ryn::testing
