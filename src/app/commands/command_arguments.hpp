#pragma once
// Reading a command's named arguments from its JSON object. A failure is the plain text the page
// receives as the rejection: it names the argument key and the command.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/secret_bytes.hpp"

namespace ryn::app::commands {

class CommandArguments {
public:
    // `args` is the command's argument object (null or absent counts as an empty object).
    CommandArguments(std::string_view command, nlohmann::json& args) : command_(command), args_(args) {}

    base::Result<std::string, std::string> text(std::string_view key);
    base::Result<std::optional<std::string>, std::string> optional_text(std::string_view key);
    // The text is moved into the wiping buffer and the parsed copy wiped in place.
    base::Result<std::optional<base::SecretBytes>, std::string> optional_secret_text(std::string_view key);
    base::Result<std::uint32_t, std::string> u32(std::string_view key);
    base::Result<std::uint64_t, std::string> u64(std::string_view key);
    base::Result<std::optional<std::uint32_t>, std::string> optional_u32(std::string_view key);
    base::Result<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view key);
    base::Result<std::optional<std::int64_t>, std::string> optional_integer(std::string_view key);
    base::Result<bool, std::string> boolean(std::string_view key);
    base::Result<std::optional<bool>, std::string> optional_boolean(std::string_view key);
    // The member itself (an object or array as the body's own reader wants it).
    base::Result<nlohmann::json*, std::string> object(std::string_view key);
    base::Result<nlohmann::json*, std::string> array(std::string_view key);

    std::string missing(std::string_view key) const;
    std::string invalid(std::string_view key, std::string_view expected) const;

private:
    nlohmann::json* member(std::string_view key);

    std::string_view command_;
    nlohmann::json& args_;
};

}  // namespace ryn::app::commands
