/*
 * Builds the error values for failed rendezvous steps and reads their texts back. Building joins a
 * kind's sentence with its detail lines; reading back looks only at the first line, so details
 * never affect the code that is found. The functions share no state.
 */
#include "rendezvous/failures.hpp"

#include "wire/text_clean.hpp"

namespace ryn::rendezvous {

TransportError rendezvous_error_with_details(RvErrorKind kind, std::span<const std::string> details) {
    std::string text(wire::rv_error_sentence(kind));
    if (!details.empty()) {
        text += wire::kRvDetailMarker;
        for (std::size_t i = 0; i < details.size(); ++i) {
            if (i > 0) text += "; ";
            text += details[i];
        }
    }
    return TransportError::rendezvous(kind, std::move(text));
}

TransportError rendezvous_error(RvErrorKind kind, std::string_view detail) {
    // An empty detail becomes an empty list, so the text carries no marker with nothing after it.
    if (detail.empty()) return rendezvous_error_with_details(kind, {});
    const std::string line(detail);
    return rendezvous_error_with_details(kind, std::span<const std::string>(&line, 1));
}

void push_error_detail(std::vector<std::string>& details, std::string_view label, const TransportError& error) {
    std::string line(label);
    line += ": ";
    wire::describe_transport_error(error, line);
    details.push_back(std::move(line));
}

RvCodeAndMessage rv_code_from_message(std::string_view text) {
    std::string_view first = text;
    if (const auto lf = text.find('\n'); lf != std::string_view::npos) {
        first = text.substr(0, lf);
        if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    }
    first = wire::trim_white_space(first);
    // Empty or blank text counts as Unreachable, with that kind's sentence as the message; an
    // unknown non-blank sentence keeps its own words under "rv_offline".
    if (first.empty()) {
        return {std::string(wire::rv_error_kind_code(RvErrorKind::Unreachable)),
                std::string(wire::rv_error_sentence(RvErrorKind::Unreachable))};
    }
    std::string code = "rv_offline";
    // The match runs on the trimmed line before it is sanitized and cut to 300, so cleaning cannot
    // spoil it.
    if (auto kind = wire::rv_error_kind_from_sentence(first)) code = wire::rv_error_kind_code(*kind);
    return {std::move(code), wire::sanitize_text(first, 300)};
}

std::string name_server(std::string_view text, std::string_view server) {
    static constexpr std::string_view kPublisherServer = "Molvenia bağlantı sunucusu";
    static constexpr std::string_view kPublisher = "Molvenia";
    std::string out(text);
    if (server.empty()) return out;
    const std::string named = std::string(server) + std::string(kPublisherServer.substr(kPublisher.size()));
    // The search resumes behind the inserted name. A server name that itself contains the searched
    // phrase would otherwise be replaced again without end.
    for (auto at = out.find(kPublisherServer); at != std::string::npos; at = out.find(kPublisherServer, at + named.size())) {
        out.replace(at, kPublisherServer.size(), named);
    }
    return out;
}

std::string self_hosted_server(const RendezvousConfig& config) {
    return config.server == default_rendezvous_server() ? std::string() : config.server;
}

}  // namespace ryn::rendezvous
