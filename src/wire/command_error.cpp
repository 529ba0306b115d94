/*
 * Builds command errors from two given texts or from a transport failure, the latter starting with
 * the former.
 */
#include "wire/command_error.hpp"

#include "wire/text_clean.hpp"

namespace ryn::wire {

CommandError new_command_error(std::string kind, std::string message) {
    CommandError e;
    e.kind = std::move(kind);
    e.message = std::move(message);
    return e;
}

CommandError transport_error_to_command_error(const TransportError& error) {
    CommandError out = new_command_error(std::string(transport_error_code(error)), transport_error_message(error));
    // Without a detail, technical stays nullopt, which compares unequal to an empty string.
    if (auto detail = transport_error_detail(error)) out.technical = sanitize_text(*detail, kTechnicalDetailMaxChars);
    return out;
}

}  // namespace ryn::wire
