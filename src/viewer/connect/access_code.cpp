#include "viewer/connect/access_code.hpp"

#include <string>

#include "wire/text_clean.hpp"
#include "viewer/text.hpp"

namespace ryn::viewer {
namespace {

std::string_view text_view(const protect::SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::optional<protect::SecretBytes> trim_access_code(const std::optional<protect::SecretBytes>& code) {
    if (!code) return std::nullopt;
    const std::string_view whole = text_view(*code);
    const std::string_view trimmed = protocol::trim_white_space(whole);
    if (trimmed.empty()) return std::nullopt;
    const auto offset = static_cast<std::size_t>(trimmed.data() - whole.data());
    return protect::SecretBytes(code->span().subspan(offset, trimmed.size()));
}

std::optional<CommandError> check_access_code_format(const Status<identity::PinError>& check) {
    if (check) return std::nullopt;
    return new_command_error("invalid_pin", std::string(kInvalidPinText));
}

std::optional<CommandError> check_access_code(const protect::SecretBytes& code) {
    return check_access_code_format(identity::check_pin_format(text_view(code)));
}

}  // namespace ryn::viewer
