#pragma once
// The access code the user typed for one attempt. It lives only in wiping buffers, from the
// command's argument to the encoded Hello.

#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "base/secret_bytes.hpp"
#include "identity/access_code.hpp"
#include "viewer/command_error.hpp"

namespace ryn::viewer::connect {

inline constexpr std::string_view kInvalidPinText =
    "Erişim kodu 6 rakam ya da 8-64 karakter uzunluğunda harf ve rakam olmalı (Türkçe harf, boşluk ve işaret "
    "kullanılamaz).";

// The code with Unicode white space taken off both ends, in a fresh wiping buffer; nothing when
// no code was given or nothing is left.
std::optional<base::SecretBytes> trim_access_code(const std::optional<base::SecretBytes>& code);

// Nothing when the form check passed, else the "invalid_pin" answer.
std::optional<CommandError> check_access_code_format(const base::Status<identity::PinError>& check);

// The form check of a trimmed code, read in place.
std::optional<CommandError> check_access_code(const base::SecretBytes& code);

}  // namespace ryn::viewer::connect
