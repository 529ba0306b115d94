#pragma once
// A scripted asynchronous encoder transform for tests: every step of building and running it can
// be told to fail, to lag or to stop, and it records what was asked of it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/encoder/transform.hpp"

namespace ryn::testing {

struct FakeScript {
    // Building.
    bool activate_fails = false;
    bool synchronous = false;
    bool not_device_aware = false;
    bool no_codec_api = false;
    bool refuse_high_profile = false;
    bool refuse_output_type = false;
    bool refuse_input_type = false;
    bool begin_streaming_fails = false;
    std::set<platform::encoder::CodecProperty> refused_properties;  // set_value always fails for these
    // Running, counted in pictures accepted (the warm-up picture is the first).
    std::uint32_t output_lag = 0;                   // output appears this many pictures late
    std::optional<std::uint64_t> stop_input_after;  // no more input requests after this many
    std::optional<std::uint64_t> stop_output_after; // no more output after this many
    std::optional<std::uint64_t> error_after;       // an error event after this many
    bool ignore_forced_key_frames = false;
    // Total size of the unit made for picture n (1-based), padded with filler bytes.
    std::vector<std::pair<std::uint64_t, std::size_t>> output_sizes;
};

// What the fake saw; shared with the test.
struct FakeLog {
    std::mutex mutex;
    std::atomic<std::uint64_t> inputs{0};
    std::atomic<std::uint64_t> outputs{0};
    std::atomic<std::uint32_t> activations{0};
    std::atomic<std::uint32_t> shutdowns{0};
    std::atomic<std::uint32_t> forced_keys{0};
    std::vector<std::uint32_t> bitrates;  // every mean bit rate set
    std::vector<std::uint32_t> buffer_sizes;
    std::uint32_t profile = 0;
};

class FakeActivate final : public platform::encoder::Activate {
public:
    FakeActivate(std::optional<std::string> name, std::optional<std::uint64_t> luid,
                 std::optional<std::string> vendor, FakeScript script, std::shared_ptr<FakeLog> log);
    std::optional<std::string> friendly_name() const override { return name_; }
    std::optional<std::uint64_t> adapter_luid() const override { return luid_; }
    std::optional<std::string> vendor_attribute() const override { return vendor_; }
    base::Result<std::unique_ptr<platform::encoder::Transform>, platform::encoder::MfStatus> activate() override;
    void shutdown_object() override;

private:
    std::optional<std::string> name_;
    std::optional<std::uint64_t> luid_;
    std::optional<std::string> vendor_;
    FakeScript script_;
    std::shared_ptr<FakeLog> log_;
};

// The fake transform itself (also usable directly).
std::unique_ptr<platform::encoder::Transform> make_fake_transform(FakeScript script, std::shared_ptr<FakeLog> log);

// A library whose software transform is the real one (or none) and whose hardware list is given.
class FakeLibrary final : public platform::encoder::Library {
public:
    struct Candidate {
        std::optional<std::string> name;
        std::optional<std::uint64_t> luid;
        std::optional<std::string> vendor;
        FakeScript script;
    };
    FakeLibrary(std::vector<Candidate> candidates, std::shared_ptr<FakeLog> log,
                std::shared_ptr<platform::encoder::Library> software = nullptr);
    platform::encoder::MfStatus startup() override { return startup_; }
    base::Result<std::unique_ptr<platform::encoder::Transform>, platform::encoder::MfStatus> create_software_h264() override;
    base::Result<std::vector<std::unique_ptr<platform::encoder::Activate>>, platform::encoder::MfStatus> enumerate_hardware_h264() override;

    platform::encoder::MfStatus startup_;
    std::optional<platform::encoder::MfStatus> software_fails;  // create_software_h264 answers this instead
    std::atomic<std::uint32_t> software_made{0};  // software transforms handed out
    std::mutex mutex;
    std::vector<Candidate> candidates;       // may be changed between builds

private:
    std::shared_ptr<FakeLog> log_;
    std::shared_ptr<platform::encoder::Library> software_;
};

}  // namespace ryn::testing
