#pragma once
// The error record every command answers with: a short code, a Turkish text for the user, and the
// optional details the front end shows with it. The record is plain data so that every layer that
// answers a command can build one; its JSON form belongs to the command surface.

#include <optional>
#include <string>

#include "wire/transport_error.hpp"

namespace ryn::wire {

// Details attached to "unknown_host" and "host_key_changed": what the user compares on both screens.
struct IdentityPrompt {
    std::string device_id;            // presented key's device number
    std::string fingerprint;          // presented key, 64 lower-case hexadecimal digits
    std::string fingerprint_display;  // presented key, four groups of eight upper-case digits
    std::string addr;                 // host address text, empty on the device-number routes
    bool via_internet = false;
    // Only together with a stored entry ("host_key_changed").
    std::optional<std::string> known_fingerprint;
    std::optional<std::string> known_fingerprint_display;
    std::optional<std::string> known_device_id;
    std::optional<std::string> known_host_name;
    // Hosts are told apart by their whole key: two keys that share the nine-digit device number
    // are still two different hosts. Always true; written so that the prompt states it.
    bool same_device_id_is_not_same_host = true;
    // A listed host with another key has the same device number.
    bool device_id_shared_with_known_host = false;
    friend bool operator==(const IdentityPrompt&, const IdentityPrompt&) = default;
};

struct CommandError {
    std::string kind;
    std::string message;
    // Defaulted so that `CommandError{kind, message}` is a whole record.
    std::optional<std::string> technical = std::nullopt;
    std::optional<std::string> reason = std::nullopt;
    std::optional<IdentityPrompt> details = std::nullopt;
    friend bool operator==(const CommandError&, const CommandError&) = default;
};

// Every field but `kind` and `message` empty.
CommandError new_command_error(std::string kind, std::string message);

// Longest technical detail a command error keeps from a transport error, in characters.
inline constexpr std::size_t kTechnicalDetailMaxChars = 400;

// The command error of a transport failure, for host and viewer alike: the error's code and user
// text, and its detail (cleaned, cut to kTechnicalDetailMaxChars) as the technical text.
CommandError transport_error_to_command_error(const TransportError& error);

}  // namespace ryn::wire
