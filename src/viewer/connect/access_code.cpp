/*
 * Prepares a typed access code for sending: trims it, then turns a failed form check into a
 * command error. Both steps read the secret through views, without a plain string copy.
 */
#include "viewer/connect/access_code.hpp"

#include <string>

#include "wire/text_clean.hpp"
#include "viewer/text.hpp"

namespace ryn::viewer::connect {
namespace {

std::string_view text_view(const base::SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::optional<base::SecretBytes> trim_access_code(const std::optional<base::SecretBytes>& code) {
    if (!code) return std::nullopt;
    const std::string_view whole = text_view(*code);
    const std::string_view trimmed = wire::trim_white_space(whole);
    if (trimmed.empty()) return std::nullopt;
    // The trimmed view points into `whole`, so the pointer difference is the offset: one leading
    // space before six digits gives offset 1 and size 6 for the copy.
    const auto offset = static_cast<std::size_t>(trimmed.data() - whole.data());
    return base::SecretBytes(code->span().subspan(offset, trimmed.size()));
}

std::optional<CommandError> check_access_code_format(const base::Status<identity::PinError>& check) {
    if (check) return std::nullopt;
    return new_command_error("invalid_pin", std::string(kInvalidPinText));
}

std::optional<CommandError> check_access_code(const base::SecretBytes& code) {
    return check_access_code_format(identity::check_pin_format(text_view(code)));
}

}  // namespace ryn::viewer::connect
