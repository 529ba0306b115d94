/*
 * Tests how an encoder user copes with refused codec settings while real encoding goes on
 * underneath. The library creates its software transform through another library and wraps it; the
 * wrapper forwards the calls and offers itself as the settings interface. A value set there is
 * first written to the shared log, then refused by the script or passed to the inner transform.
 * Setting a media type ends the early refusals, so the order in which the caller sets types and
 * properties decides the outcome.
 */
#pragma once
// A transform that passes every call to another one (the real software transform, say) but
// answers the codec settings by a script: it refuses the listed properties, always or only until
// the media types are set, and records every value it was asked to set.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/encoder/transform.hpp"

namespace ryn::testing {

struct CodecSettingsScript {
    std::set<platform::encoder::CodecProperty> refused;                    // refused at every try
    std::set<platform::encoder::CodecProperty> refused_before_media_types; // refused until a type is set
};

// What was asked of the settings; shared with the test.
struct CodecSettingsLog {
    std::mutex mutex;
    std::map<platform::encoder::CodecProperty, std::vector<std::uint32_t>> values;  // every value offered
    std::vector<std::uint32_t> of(platform::encoder::CodecProperty p) {
        std::lock_guard lock(mutex);
        // A property that was never offered gives an empty list. The copy is made under the lock,
        // so the caller can read it while more values arrive.
        return values[p];
    }
};

class ScriptedCodecSettings final : public platform::encoder::Transform, private platform::encoder::CodecApi {
public:
    ScriptedCodecSettings(std::unique_ptr<platform::encoder::Transform> inner, CodecSettingsScript script,
                          std::shared_ptr<CodecSettingsLog> log)
        : inner_(std::move(inner)), script_(std::move(script)), log_(std::move(log)) {}

    // Null when the inner transform has no settings interface, so the wrapper never claims more
    // than it can forward. `set_value` relies on this when it calls the inner interface without a
    // check.
    platform::encoder::CodecApi* codec_api() override { return inner_->codec_api() ? this : nullptr; }
    platform::encoder::MfStatus set_output_type(std::uint32_t s, const platform::encoder::MediaType& t) override {
        // Set before the inner call and whatever that returns, so a rejected type counts too. An
        // output or an input type is enough; both are not needed.
        types_set_ = true;
        return inner_->set_output_type(s, t);
    }
    base::Result<platform::encoder::MediaType, platform::encoder::MfStatus> get_output_available_type(std::uint32_t s,
                                                                                                 std::uint32_t i) override {
        return inner_->get_output_available_type(s, i);
    }
    base::Result<platform::encoder::MediaType, platform::encoder::MfStatus> get_input_available_type(std::uint32_t s,
                                                                                                std::uint32_t i) override {
        return inner_->get_input_available_type(s, i);
    }
    platform::encoder::MfStatus set_input_type(std::uint32_t s, const platform::encoder::MediaType& t) override {
        types_set_ = true;
        return inner_->set_input_type(s, t);
    }
    platform::encoder::MfStatus process_message(platform::encoder::Message m) override { return inner_->process_message(m); }
    base::Result<platform::encoder::OutputStreamInfo, platform::encoder::MfStatus> get_output_stream_info(std::uint32_t s) override {
        return inner_->get_output_stream_info(s);
    }
    platform::encoder::MfStatus process_input(std::uint32_t s, const platform::encoder::InputSample& sample) override {
        return inner_->process_input(s, sample);
    }
    platform::encoder::MfStatus process_output(std::uint32_t s, std::vector<std::uint8_t>& out) override {
        return inner_->process_output(s, out);
    }

private:
    platform::encoder::MfStatus set_value(platform::encoder::CodecProperty p, std::uint32_t v) override {
        {
            // Recorded before the script decides, so refused values are in the log as well. The
            // lock ends with this block and is not held during the inner call.
            std::lock_guard lock(log_->mutex);
            log_->values[p].push_back(v);
        }
        // With a property only in `refused_before_media_types`, offering 1 before a type is set
        // fails, offering 2 afterwards reaches the inner transform, and the log holds 1 and 2.
        if (script_.refused.count(p) || (!types_set_ && script_.refused_before_media_types.count(p))) {
            return platform::encoder::MfStatus{platform::encoder::Code::invalid_argument, "ayar reddedildi"};
        }
        return inner_->codec_api()->set_value(p, v);
    }

    std::unique_ptr<platform::encoder::Transform> inner_;
    CodecSettingsScript script_;
    std::shared_ptr<CodecSettingsLog> log_;
    // Nothing sets this back to false; a new wrapper starts again with the early refusals in
    // force.
    bool types_set_ = false;
};

// A library whose software transform is another library's, wrapped in ScriptedCodecSettings.
class ScriptedSettingsLibrary final : public platform::encoder::Library {
public:
    ScriptedSettingsLibrary(platform::encoder::Library& inner, CodecSettingsScript script, std::shared_ptr<CodecSettingsLog> log)
        : inner_(inner), script_(std::move(script)), log_(std::move(log)) {}
    platform::encoder::MfStatus startup() override { return inner_.startup(); }
    base::Result<std::unique_ptr<platform::encoder::Transform>, platform::encoder::MfStatus> create_software_h264() override {
        auto t = inner_.create_software_h264();
        if (!t) return base::Err{t.error()};
        // Each transform gets its own copy of the script but the same log, so values from several
        // transforms end up in one list per property.
        return std::unique_ptr<platform::encoder::Transform>(std::make_unique<ScriptedCodecSettings>(std::move(*t), script_, log_));
    }
    base::Result<std::vector<std::unique_ptr<platform::encoder::Activate>>, platform::encoder::MfStatus> enumerate_hardware_h264() override {
        // An empty list rather than an error: the inner library's hardware encoders stay hidden,
        // which leaves the wrapped software transform as the one on offer.
        return std::vector<std::unique_ptr<platform::encoder::Activate>>{};
    }

private:
    // Held by reference, so the inner library must outlive this one.
    platform::encoder::Library& inner_;
    CodecSettingsScript script_;
    std::shared_ptr<CodecSettingsLog> log_;
};

}  // namespace ryn::testing
