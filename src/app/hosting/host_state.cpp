/*
 * Turns the sharing records into the JSON text sent to the front end and packs the request keys.
 * Small builders make the nested objects, so a consent request or the internet state has the same
 * shape alone and inside the full state. Nothing here takes a lock or keeps state: callers pass
 * records that no other thread changes meanwhile. The JSON type keeps keys in the order they are
 * written.
 */
#include "app/hosting/host_state.hpp"
#include "base/host_port.hpp"

#include <nlohmann/json.hpp>

namespace ryn::app::hosting {

namespace {

using Json = nlohmann::ordered_json;

// An absent value becomes an explicit null instead of a missing key, so the reader finds the same
// set of keys every time.
template <typename T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json consent_json(const ConsentRequest& r) {
    return Json{{"request_id", r.request_id}, {"device_id", r.device_id},
                {"fingerprint_display", r.fingerprint_display}, {"fingerprint_hex", r.fingerprint_hex},
                {"addr", base::host_port_text(r.addr)}, {"viewer_name", or_null(r.viewer_name)}, {"known", r.known},
                {"via_relay", r.via_relay}, {"file_sharing", r.file_sharing}, {"timeout_secs", r.timeout_secs}};
}

Json internet_json(const rendezvous::InternetState& s) {
    return Json{{"state", s.state}, {"reason", or_null(s.reason)}, {"message", s.message},
                {"public_addr", or_null(s.public_addr)}, {"available", s.available}};
}

}  // namespace

// Generation 3 and engine number 7 give 3 * 2^32 + 7 = 12884901895. With 20 bits above 32 the key
// stays below 2^53, so a reader that keeps JSON numbers as doubles gets it exactly. Generations 1
// and 0x100001 share one upper part.
std::uint64_t request_key(std::uint32_t generation, std::uint64_t engine_number) {
    return (static_cast<std::uint64_t>(generation & 0xFFFFFu) << 32) | (engine_number & 0xFFFFFFFFu);
}

std::string write_consent_request_json(const ConsentRequest& request) { return consent_json(request).dump(); }

std::string write_internet_state_json(const rendezvous::InternetState& state) { return internet_json(state).dump(); }

std::string write_host_state_json(const HostState& s) {
    Json addresses = Json::array();
    for (const auto& a : s.addresses) addresses.push_back(Json{{"ip", a.ip}, {"name", a.name}});
    Json session = nullptr;
    if (s.session) {
        const auto& x = *s.session;
        session = Json{{"session_id", x.session_id}, {"device_id", x.device_id},
                       {"fingerprint_display", x.fingerprint_display}, {"fingerprint_hex", x.fingerprint_hex},
                       {"addr", base::host_port_text(x.addr)}, {"viewer_name", or_null(x.viewer_name)}, {"started_at", x.started_at},
                       {"via_relay", x.via_relay}};
    }
    Json capture = nullptr;
    if (s.capture) {
        capture = Json{{"state", s.capture->state}, {"kind", or_null(s.capture->kind)},
                       {"message", or_null(s.capture->message)}};
    }
    Json input = nullptr;
    if (s.input_notice) input = Json{{"code", s.input_notice->code}, {"message", s.input_notice->message}};
    Json j{{"running", s.running},
           {"starting", s.starting},
           {"addr", or_null(s.addr)},
           {"port", or_null(s.port)},
           {"addresses", addresses},
           {"pin_enabled", s.pin_enabled},
           {"file_sharing", s.file_sharing},
           {"share_dir", or_null(s.share_dir)},
           {"session", session},
           {"pending_consent", s.pending_consent ? consent_json(*s.pending_consent) : Json(nullptr)},
           {"capture", capture},
           {"input_notice", input},
           {"internet", internet_json(s.internet)},
           {"notice", or_null(s.notice)}};
    // dump() throws on text that is not valid UTF-8, so the record's strings must be UTF-8 by now.
    return j.dump();
}

std::string write_host_notice_json(const std::string& tip, const std::string& message,
                                   const std::optional<std::string>& karsi) {
    return Json{{"tip", tip}, {"message", message}, {"karsi", or_null(karsi)}}.dump();
}

}  // namespace ryn::app::hosting
