#pragma once
// The fields of the update server's manifest that the updater reads.

#include <cstdint>
#include <optional>
#include <string>

namespace ryn::updater {

struct UpdateManifest {
    std::string version;  // trimmed, leading lower-case "v"s dropped, a valid version
    std::optional<std::uint64_t> size;
    std::optional<std::string> location;  // "url", else "path"
    std::optional<std::string> sha256;
    std::optional<std::string> sha512;
    std::optional<std::string> notes;  // cleaned, at most 2000 characters
    std::optional<std::string> sig;
};

}  // namespace ryn::updater
