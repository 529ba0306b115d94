/*
 * Flattens a command error into one JSON object for the front end, using an ordered object so that
 * the keys keep the order in which they are set here.
 */
#include "app/commands/command_error_json.hpp"

#include <nlohmann/json.hpp>

namespace ryn::app::commands {

std::string write_command_error_json(const CommandError& error) {
    nlohmann::ordered_json j;
    j["kind"] = error.kind;
    j["message"] = error.message;
    // Unset optional fields leave their key out instead of writing null.
    if (error.technical) j["technical"] = *error.technical;
    if (error.reason) j["reason"] = *error.reason;
    // The identity values go beside kind and message, not into a nested object.
    if (error.details) {
        const auto& d = *error.details;
        j["deviceId"] = d.device_id;
        j["fingerprint"] = d.fingerprint;
        j["fingerprintDisplay"] = d.fingerprint_display;
        j["addr"] = d.addr;
        j["viaInternet"] = d.via_internet;
        if (d.known_fingerprint) j["knownFingerprint"] = *d.known_fingerprint;
        if (d.known_fingerprint_display) j["knownFingerprintDisplay"] = *d.known_fingerprint_display;
        if (d.known_device_id) j["knownDeviceId"] = *d.known_device_id;
        if (d.known_host_name) j["knownHostName"] = *d.known_host_name;
        j["identityByFingerprint"] = d.same_device_id_is_not_same_host;
        j["deviceIdSharedWithKnownHost"] = d.device_id_shared_with_known_host;
    }
    // Bytes that are not valid UTF-8 are replaced, so dumping does not throw on them.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ryn::app::commands
