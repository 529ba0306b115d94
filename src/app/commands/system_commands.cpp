// The commands that report on this installation and this machine: app_status, monitors,
// local_addresses and support_info. All of them read only; their system queries run on the
// blocking pool.

#include "app/commands/command_bodies.hpp"
#include "app/hosting/capture_texts.hpp"
#include "app/shell/system_version.hpp"
#include "text/app_version.hpp"
#include "media/pipeline/capture_handle.hpp"
#include "platform/capture/backend.hpp"
#include "platform/encoder/transform.hpp"
#include "platform/gpu/graphics_adapters.hpp"
#include "rendezvous/reachability.hpp"
#include "wire/text_clean.hpp"

namespace ryn::app::commands {

namespace {

using nlohmann::ordered_json;

// The message is filled in when supported is false and stays empty otherwise.
struct CaptureSupport {
    bool supported = false;
    std::optional<std::string> message;
};

// Both prerequisites of sharing, decided once per process: an H.264 encoder library, then a
// display whose screens can be captured (X11 with shared memory and monitor lists). The second is
// not probed when the first is missing.
const CaptureSupport& capture_support() {
    // A function-local static: the first caller runs the probes, callers arriving meanwhile wait
    // for it, and the answer then stands until the process ends. An encoder library installed
    // later is therefore noticed after a restart of the application.
    static const CaptureSupport support = [] {
        CaptureSupport s;
        if (!platform::encoder::load_library()) {
            s.message = std::string(hosting::capture_failure_message(media::source::CaptureFailureKind::MediaFoundationMissing));
            return s;
        }
        auto backend = platform::capture::make_x11_backend();
        // A backend that could not be made and one that reports no support give the same message.
        if (!backend || !backend->is_capture_supported()) {
            s.message = std::string(hosting::capture_failure_message(media::source::CaptureFailureKind::CaptureUnsupported));
            return s;
        }
        s.supported = true;
        return s;
    }();
    return support;
}

}  // namespace

asio::awaitable<shell::CommandOutcome> app_status_command(Call c) {
    auto app = c.app;
    std::function<std::string()> status_work = [app] {
        // Asked for inside the job because the first call loads a library and opens the capture
        // backend, which would otherwise hold up the calling task.
        const CaptureSupport& support = capture_support();
        ordered_json j;
        j["version"] = text::kAppVersion;
        // Created as an array up front, so the page gets [] and not null when there are no
        // notices.
        j["notices"] = ordered_json::array();
        for (const auto& n : app->copy_notices()) j["notices"].push_back(ordered_json{{"kind", n.kind}, {"message", n.message}});
        j["capture_supported"] = support.supported;
        // The key is present either way: the reason as text, or an explicit null when capture is
        // supported.
        j["capture_message"] = support.message ? ordered_json(*support.message) : ordered_json(nullptr);
        j["audit_volatile"] = app->audit->in_memory();
        j["audit_write_failures"] = app->audit->write_failures();
        j["audit_failing"] = app->audit->counts_as_failing();
        return dump_json(j);
    };
    auto status_task = run_blocking<std::string>(c, std::move(status_work));
    auto status = co_await std::move(status_task);
    // The job returns plain text, so there is a single error layer here, unlike commands whose job
    // can itself refuse.
    if (!status) co_return status.error();
    co_return json_reply(std::move(*status));
}

asio::awaitable<shell::CommandOutcome> monitors_command(Call c) {
    std::function<std::string()> list_work = [] {
        ordered_json j = ordered_json::array();
        for (const auto& m : media::pipeline::list_monitors()) {
            // The nested braces of key and value pairs build one JSON object per monitor. Left and
            // top are sent as x and y, and the name as device.
            j.push_back(ordered_json{{"index", m.index}, {"device", m.name}, {"x", m.left}, {"y", m.top},
                                     {"width", m.width}, {"height", m.height}, {"primary", m.primary}});
        }
        return dump_json(j);
    };
    auto list_task = run_blocking<std::string>(c, std::move(list_work));
    auto list = co_await std::move(list_task);
    if (!list) co_return list.error();
    co_return json_reply(std::move(*list));
}

asio::awaitable<shell::CommandOutcome> local_addresses_command(Call c) {
    std::function<std::string()> list_work = [] {
        // Starting from an array makes a machine without addresses answer [] instead of null.
        ordered_json j = ordered_json::array();
        for (const auto& a : rendezvous::list_local_addresses()) j.push_back(ordered_json{{"ip", a.ip}, {"name", a.name}});
        return dump_json(j);
    };
    auto list_task = run_blocking<std::string>(c, std::move(list_work));
    auto list = co_await std::move(list_task);
    if (!list) co_return list.error();
    co_return json_reply(std::move(*list));
}

asio::awaitable<shell::CommandOutcome> support_info_command(Call c) {
    std::optional<media::source::EncoderInfo> encoder;
    // Taken before the job is queued and then captured by value, so the job does not touch the
    // hosting control.
    if (auto control = c.hosting()) encoder = control->encoder_snapshot();
    // An encoder without a name is treated as no encoder, so its hardware flag is not reported
    // either.
    if (encoder && encoder->name.empty()) encoder.reset();
    std::function<std::string()> info_work = [encoder] {
        ordered_json j;
        j["app_version"] = text::kAppVersion;
        j["windows"] = shell::system_version_text();
        ordered_json gpus = ordered_json::array();
        // Owns copies of the names, because trimmed is a view into a string that goes away with
        // the adapter loop.
        std::vector<std::string> seen;
        for (const auto& raw : platform::gpu::graphics_adapter_names()) {
            const std::string_view trimmed = wire::trim_white_space(raw);
            // Blank names and Windows' software render adapter are skipped, as neither tells of a
            // real graphics card.
            if (trimmed.empty() || trimmed.find("Microsoft Basic Render") != std::string_view::npos) continue;
            // Two cards of the same model appear once: the names "A", " A " and "B" leave "A" and
            // "B".
            if (std::find(seen.begin(), seen.end(), trimmed) != seen.end()) continue;
            seen.emplace_back(trimmed);
        }
        for (const auto& name : seen) {
            std::string cleaned = wire::sanitize_display_text(name, wire::kAdapterNameMaxChars);
            if (cleaned.empty()) continue;
            gpus.push_back(std::move(cleaned));
            // Counted after cleaning, so a name that cleaned down to nothing does not use up one
            // of the four places.
            if (gpus.size() == 4) break;
        }
        j["gpus"] = std::move(gpus);
        // Both keys start as null so that the reply has the same shape with and without an
        // encoder.
        j["local_encoder"] = nullptr;
        j["local_encoder_hardware"] = nullptr;
        if (encoder) {
            std::string name = wire::sanitize_display_text(encoder->name, 64);
            // If cleaning leaves no text the name stays null, while the hardware flag below is
            // still reported.
            if (!name.empty()) j["local_encoder"] = std::move(name);
            j["local_encoder_hardware"] = encoder->hardware;
        }
        return dump_json(j);
    };
    auto info_task = run_blocking<std::string>(c, std::move(info_work));
    auto info = co_await std::move(info_task);
    if (!info) co_return info.error();
    co_return json_reply(std::move(*info));
}

}  // namespace ryn::app::commands
