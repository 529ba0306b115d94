#pragma once
// `update_notes`: the notes prepared at start-up after an update, and the record that the front
// end has had them.

#include <string>

#include "updater/updater_config.hpp"

namespace ryn::updater {

// null, or {"version","previous_version","notes"}. The first call records the running version in
// "son-surum.txt" so that the next start offers nothing.
std::string update_notes_json(const UpdaterConfig& config);

}  // namespace ryn::updater
