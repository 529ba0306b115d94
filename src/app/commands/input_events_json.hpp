#pragma once
// The page's input events: each a one-key object naming the variant, whose value holds the
// variant's fields ({"MouseMove":{"x":0.25,"y":0.5}}). Keys beside the fields are ignored.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "wire/input_event.hpp"

namespace ryn::app::commands {

// The error text names the argument key, the command and the index of the bad element.
base::Result<std::vector<wire::InputEvent>, std::string> read_input_events_json(const nlohmann::json& events,
                                                                               std::string_view command,
                                                                               std::string_view key);

}  // namespace ryn::app::commands
