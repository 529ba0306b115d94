/*
 * Reads typed arguments out of a command's JSON and produces Turkish error texts that name the
 * command and the key. Each reader finds its value through member, checks the JSON type, and
 * converts without coercion. Required readers treat an absent key as missing and a null as the
 * wrong type, while optional ones take both as no value. Text and numbers are returned as copies,
 * objects and arrays as pointers into the arguments.
 */
#include "app/commands/command_arguments.hpp"

#include <limits>

#include "base/wipe.hpp"

namespace ryn::app::commands {

// Null means that the arguments are not an object or lack the key. A key holding JSON null still
// gives a pointer, so callers test for that themselves. The pointer refers into args_ and is good
// only while that element stays in place.
nlohmann::json* CommandArguments::member(std::string_view key) {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    if (it == args_.end()) return nullptr;
    return &*it;
}

std::string CommandArguments::missing(std::string_view key) const {
    return std::string(command_) + " komutunun " + std::string(key) + " argümanı eksik: gerekli anahtar " +
           std::string(key) + " yok";
}

std::string CommandArguments::invalid(std::string_view key, std::string_view expected) const {
    return std::string(command_) + " komutunun " + std::string(key) + " argümanı geçersiz: " + std::string(expected) +
           " bekleniyordu";
}

base::Result<std::string, std::string> CommandArguments::text(std::string_view key) {
    auto* m = member(key);
    if (!m) return base::Err{missing(key)};
    if (!m->is_string()) return base::Err{invalid(key, "metin")};
    return m->get<std::string>();
}

base::Result<std::optional<std::string>, std::string> CommandArguments::optional_text(std::string_view key) {
    auto* m = member(key);
    if (!m || m->is_null()) return std::optional<std::string>{};
    if (!m->is_string()) return base::Err{invalid(key, "metin ya da null")};
    return std::optional<std::string>{m->get<std::string>()};
}

// Differs from optional_text in that reading changes the arguments: the string is wiped where it
// lies, so a secret should be read once. An empty string gives a present value of zero bytes,
// unlike null.
base::Result<std::optional<base::SecretBytes>, std::string> CommandArguments::optional_secret_text(std::string_view key) {
    auto* m = member(key);
    if (!m || m->is_null()) return std::optional<base::SecretBytes>{};
    if (!m->is_string()) return base::Err{invalid(key, "metin ya da null")};
    // A reference, because get<std::string>() would make another copy of the secret that the wipe
    // below would not reach.
    auto& s = m->get_ref<std::string&>();
    std::optional<base::SecretBytes> out(std::in_place, std::span<const std::uint8_t>(
                                                               reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    // Must come after out is built from the same characters.
    base::wipe(s.data(), s.size());
    return out;
}

namespace {

// Gives the number only if it fits T exactly. The JSON library keeps unsigned and signed integers
// as separate kinds, and is_number_integer is true for both, so the unsigned kind is handled
// first. For 32 bits, 4294967295 passes while 4294967296 and -1 give nothing; 3.0 is a
// floating-point value and is refused too.
template <class T>
std::optional<T> unsigned_of(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        // The sign is tested before the cast, since -1 cast to 64 unsigned bits would become a
        // huge positive number.
        if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max()) return static_cast<T>(n);
    }
    return std::nullopt;
}

}  // namespace

base::Result<std::uint32_t, std::string> CommandArguments::u32(std::string_view key) {
    auto* m = member(key);
    if (!m) return base::Err{missing(key)};
    auto v = unsigned_of<std::uint32_t>(*m);
    if (!v) return base::Err{invalid(key, "32 bitlik işaretsiz tamsayı")};
    return *v;
}

base::Result<std::uint64_t, std::string> CommandArguments::u64(std::string_view key) {
    auto* m = member(key);
    if (!m) return base::Err{missing(key)};
    auto v = unsigned_of<std::uint64_t>(*m);
    if (!v) return base::Err{invalid(key, "64 bitlik işaretsiz tamsayı")};
    return *v;
}

base::Result<std::optional<std::uint32_t>, std::string> CommandArguments::optional_u32(std::string_view key) {
    auto* m = member(key);
    if (!m || m->is_null()) return std::optional<std::uint32_t>{};
    auto v = unsigned_of<std::uint32_t>(*m);
    // A value that is present but out of range is an error and not "no value", so a caller cannot
    // mistake a bad number for an omitted one.
    if (!v) return base::Err{invalid(key, "32 bitlik işaretsiz tamsayı ya da null")};
    return std::optional<std::uint32_t>{*v};
}

base::Result<std::optional<std::uint64_t>, std::string> CommandArguments::optional_u64(std::string_view key) {
    auto* m = member(key);
    if (!m || m->is_null()) return std::optional<std::uint64_t>{};
    auto v = unsigned_of<std::uint64_t>(*m);
    if (!v) return base::Err{invalid(key, "64 bitlik işaretsiz tamsayı ya da null")};
    return std::optional<std::uint64_t>{*v};
}

base::Result<std::optional<std::int64_t>, std::string> CommandArguments::optional_integer(std::string_view key) {
    auto* m = member(key);
    if (!m || m->is_null()) return std::optional<std::int64_t>{};
    if (m->is_number_integer() && !m->is_number_unsigned()) return std::optional<std::int64_t>{m->get<std::int64_t>()};
    // Unsigned values need their own limit: 9223372036854775807 is the largest that fits, and one
    // more ends in the error below instead of wrapping to a negative number.
    if (m->is_number_unsigned() && m->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::optional<std::int64_t>{static_cast<std::int64_t>(m->get<std::uint64_t>())};
    return base::Err{invalid(key, "tamsayı ya da null")};
}

base::Result<bool, std::string> CommandArguments::boolean(std::string_view key) {
    auto* m = member(key);
    if (!m) return base::Err{missing(key)};
    // Only JSON true and false count; 0, 1 and the text "true" are refused.
    if (!m->is_boolean()) return base::Err{invalid(key, "true ya da false")};
    return m->get<bool>();
}

base::Result<std::optional<bool>, std::string> CommandArguments::optional_boolean(std::string_view key) {
    auto* m = member(key);
    if (!m || m->is_null()) return std::optional<bool>{};
    if (!m->is_boolean()) return base::Err{invalid(key, "true, false ya da null")};
    return std::optional<bool>{m->get<bool>()};
}

// On success the pointer is not null and refers to the element inside the arguments, so changes
// made through it alter them, and it must not outlive them.
base::Result<nlohmann::json*, std::string> CommandArguments::object(std::string_view key) {
    auto* m = member(key);
    if (!m) return base::Err{missing(key)};
    if (!m->is_object()) return base::Err{invalid(key, "nesne")};
    return m;
}

// Only the container is checked: an empty array is accepted, and the types of its elements are
// left to the caller.
base::Result<nlohmann::json*, std::string> CommandArguments::array(std::string_view key) {
    auto* m = member(key);
    if (!m) return base::Err{missing(key)};
    if (!m->is_array()) return base::Err{invalid(key, "dizi")};
    return m;
}

}  // namespace ryn::app::commands
