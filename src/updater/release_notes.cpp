/*
 * Takes the pending flag and the notes out of the shared fields in one step, then records and
 * builds the JSON from local copies.
 */
#include "updater/release_notes.hpp"

#include <nlohmann/json.hpp>

#include "updater/update_folder.hpp"

namespace ryn::updater {

std::string update_notes_json(const UpdaterConfig& config) {
    bool pending = false;
    std::optional<UpdateNotes> notes;
    config.shared->with([&](UpdaterShared::Fields& f) {
        pending = f.notes_pending;
        // Later calls skip the recording but still return the notes.
        f.notes_pending = false;
        notes = f.post_update_notes;
    });
    if (pending) record_last_version(config);
    if (!notes) return "null";
    nlohmann::ordered_json j;
    j["version"] = notes->version;
    j["previous_version"] = notes->previous_version;
    j["notes"] = notes->notes;
    // Invalid UTF-8 is replaced instead of making dump throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ryn::updater
