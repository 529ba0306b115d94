/*
 * Renders the updater's state as the JSON object the front end reads, and implements the locked
 * parts of the shared record that are not templates. Status words go through status_text, and
 * absent values become null.
 */
#include "updater/update_state.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "updater/json_text.hpp"

namespace ryn::updater {

std::string_view status_text(UpdateStatus status) {
    switch (status) {
        case UpdateStatus::bosta: return "bosta";
        case UpdateStatus::denetleniyor: return "denetleniyor";
        case UpdateStatus::indiriliyor: return "indiriliyor";
        case UpdateStatus::hazir: return "hazir";
        case UpdateStatus::kuruluyor: return "kuruluyor";
    }
    // Reached only when the value is none of the enumerators, such as one cast from an integer.
    return "bosta";
}

std::string write_update_state_json(const UpdateStateView& view) {
    const UpdateState& s = view.state;
    nlohmann::ordered_json j;
    j["status"] = std::string(status_text(s.status));
    j["current_version"] = s.current_version;
    j["latest_version"] = text_or_null(s.latest_version);
    j["available_version"] = text_or_null(s.available_version);
    // JSON has no NaN or infinity, so such a progress is sent as null.
    if (s.progress_percent && std::isfinite(*s.progress_percent)) {
        j["progress_percent"] = *s.progress_percent;
    } else {
        j["progress_percent"] = nullptr;
    }
    j["error"] = text_or_null(s.error);
    j["checked_at"] = text_or_null(s.checked_at);
    j["notes"] = text_or_null(s.notes);
    j["session_active"] = view.session_active;
    j["sharing"] = view.sharing;
    j["configured"] = view.configured;
    // With the replace handler, invalid UTF-8 in a text becomes U+FFFD; the default handler would
    // throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

UpdaterShared::UpdaterShared(std::string current_version) { fields_.state.current_version = std::move(current_version); }

UpdateState UpdaterShared::snapshot() {
    std::lock_guard lock(mutex_);
    return fields_.state;
}

void UpdaterShared::set_listener(StateListener listener) {
    std::lock_guard lock(mutex_);
    // Held by shared pointer so that change_and_publish can keep the old listener alive while
    // calling it outside the lock.
    fields_.state_listener = std::make_shared<const StateListener>(std::move(listener));
}

}  // namespace ryn::updater
