#pragma once
// The state of sharing as hosting control keeps it (`HostingState`) and as the front end sees it
// (`HostState`), with their JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/admission/net_address.hpp"
#include "host/input/input_notice.hpp"
#include "rendezvous/reachability.hpp"
#include "rendezvous/registration.hpp"

namespace ryn::app::hosting {

struct HostSession {
    std::uint64_t session_id = 0;
    std::string device_id;
    std::string fingerprint_display;
    std::string fingerprint_hex;
    host::admission::SocketAddress addr;  // written as text only for the front end
    std::optional<std::string> viewer_name;
    std::int64_t started_at = 0;
    bool via_relay = false;
    friend bool operator==(const HostSession&, const HostSession&) = default;
};

struct ConsentRequest {
    std::uint64_t request_id = 0;
    std::string device_id;
    std::string fingerprint_display;
    std::string fingerprint_hex;
    host::admission::SocketAddress addr;  // written as text only for the front end
    std::optional<std::string> viewer_name;
    bool known = false;
    bool via_relay = false;
    bool file_sharing = false;
    std::uint64_t timeout_secs = 60;
    friend bool operator==(const ConsentRequest&, const ConsentRequest&) = default;
};

struct CaptureNotice {
    std::string state;
    std::optional<std::string> kind;
    std::optional<std::string> message;
    friend bool operator==(const CaptureNotice&, const CaptureNotice&) = default;
};

using InputNotice = host::input::InputNotice;

// The record behind the hosting lock of the application state: written by start, stop, the
// event thread, the consent prompt and the input worker.
struct HostingState {
    std::optional<std::uint64_t> consent_key;
    std::optional<std::string> share_dir;
    std::optional<HostSession> session;
    std::optional<ConsentRequest> pending_consent;
    std::optional<CaptureNotice> capture;
    std::optional<InputNotice> input_notice;
    std::optional<std::string> notice;
    std::optional<host::admission::SocketAddress> bound_addr;
    std::optional<rendezvous::RegistrationState> registration;
    std::uint32_t generation = 0;
    bool running = false;
    bool starting = false;
    bool pin_enabled = false;
    bool file_sharing = false;
};

struct HostState {
    bool running = false;
    bool starting = false;
    std::optional<std::string> addr;
    std::optional<std::uint16_t> port;
    std::vector<rendezvous::LocalAddress> addresses;
    bool pin_enabled = false;
    bool file_sharing = false;
    std::optional<std::string> share_dir;
    std::optional<HostSession> session;
    std::optional<ConsentRequest> pending_consent;
    std::optional<CaptureNotice> capture;
    std::optional<InputNotice> input_notice;
    rendezvous::InternetState internet;
    std::optional<std::string> notice;
};

// Request and session keys towards the front end: the run's low 20 bits above the engine's
// own number's low 32 bits.
std::uint64_t request_key(std::uint32_t generation, std::uint64_t engine_number);

std::string write_consent_request_json(const ConsentRequest& request);
std::string write_host_state_json(const HostState& state);
std::string write_internet_state_json(const rendezvous::InternetState& state);
std::string write_host_notice_json(const std::string& tip, const std::string& message,
                                   const std::optional<std::string>& karsi);

}  // namespace ryn::app::hosting
