#pragma once
// The version rules of the whole updater: the strict text form a manifest and the files must
// have, the lenient (major, minor, patch) reading used for comparisons, and "newer".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ryn::updater {

using VersionTriple = std::array<std::uint64_t, 3>;

// Trimmed, 1 to 32 bytes, three dot-separated groups of 1-9 ASCII digits, optionally "-" and a
// non-empty suffix of ASCII letters, digits, "." and "-". No leading "v".
bool is_valid_version(std::string_view text);

// Trimmed, leading lower-case "v"s dropped, cut at the first "-", then three dot-separated
// decimal groups that fit 64 bits (a leading "+" allowed).
std::optional<VersionTriple> parse_version(std::string_view text);

// Both parse and the manifest's triple is greater; suffixes never count.
bool is_newer_manifest(std::string_view manifest_version, std::string_view current_version);

// Compares two versions that both parse: <0, 0, >0; nothing when either does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Trimmed with every leading lower-case "v" dropped.
std::string strip_version_prefix(std::string_view text);

}  // namespace ryn::updater
