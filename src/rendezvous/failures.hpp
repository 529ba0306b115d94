#pragma once
// Rendezvous failures as the user reads them: one of twelve kinds with a fixed Turkish sentence,
// optionally followed by a line feed, "Ayrıntı: " and detail lines joined with "; ". The code
// texts and sentences themselves live with the transport error (wire/transport_error.hpp).

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rendezvous/config.hpp"
#include "wire/transport_error.hpp"

namespace ryn::rendezvous {

using wire::RvErrorKind;
using wire::TransportError;

// The kind's sentence alone, or with the detail lines after the marker.
TransportError rendezvous_error_with_details(RvErrorKind kind, std::span<const std::string> details);
// The same with at most one detail line.
TransportError rendezvous_error(RvErrorKind kind, std::string_view detail = {});

// Appends "<label>: <display text of error>".
void push_error_detail(std::vector<std::string>& details, std::string_view label, const TransportError& error);

struct RvCodeAndMessage {
    std::string code;     // one of the twelve codes, or "rv_offline" for any other text
    std::string message;  // the first line, cleaned for display (at most 300 characters)
    friend bool operator==(const RvCodeAndMessage&, const RvCodeAndMessage&) = default;
};

// Maps a failure text (the host's registration state) back to its code by its first line.
RvCodeAndMessage rv_code_from_message(std::string_view text);

// The texts name the publisher's server; a server the user set up is named by its address
// instead ("<address> bağlantı sunucusu …"). `server` empty: the text as it is.
std::string name_server(std::string_view text, std::string_view server);
// The server to name in those texts: the configured address when the user set up a server of
// their own, empty for the publisher's.
std::string self_hosted_server(const RendezvousConfig& config);

}  // namespace ryn::rendezvous
