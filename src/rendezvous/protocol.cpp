/*
 * Writes client requests as CBOR frames and reads lists of socket addresses. encode_rv_request
 * picks the layout from the variant's active type and lets build_frame enforce the payload limit;
 * Register reuses write_socket_address for its list. The element reader is passed in, so the list
 * walk is shared between callers that accept different address forms.
 */
#include "rendezvous/protocol.hpp"

namespace ryn::rendezvous {

std::string_view rv_request_name(const RvRequest& request) noexcept {
    // Indexed by the variant's position, so the order must match the alternatives of RvRequest.
    static constexpr std::string_view kNames[] = {"Register", "Lookup", "RelayRequest", "Ping"};
    return kNames[request.index()];
}

void write_socket_address(wire::cbor::Writer& w, const SocketAddress& address) {
    w.map(1);
    const auto ip = address.address();
    if (ip.is_v4()) {
        w.text("V4");
        w.array(2);
        const auto octets = ip.to_v4().to_bytes();
        // Octets go out as an array of integers, not as a CBOR byte string. An IPv4-mapped address
        // keeps its 16-octet V6 form.
        w.array(octets.size());
        for (auto o : octets) w.uint(o);
    } else {
        w.text("V6");
        w.array(2);
        const auto octets = ip.to_v6().to_bytes();
        w.array(octets.size());
        for (auto o : octets) w.uint(o);
    }
    w.uint(address.port());
}

// On failure the addresses read so far stay in out and leave is not called, so the caller should
// give up on both the list and the decoder.
wire::cbor::DecodeStatus read_address_list(wire::cbor::Decoder& d, std::vector<SocketAddress>& out,
                                           SocketAddressReader read_one) {
    auto h = d.pull_past_tags();
    if (!h) return base::Err{std::move(h).error()};
    if (h->kind != wire::cbor::HeadKind::Array) {
        return base::Err{wire::cbor::invalid_type(wire::cbor::describe(*h), "a sequence")};
    }
    if (auto s = d.enter(); !s) return s;
    wire::cbor::Items items(*h);
    for (;;) {
        auto more = items.next(d);
        if (!more) return base::Err{std::move(more).error()};
        if (!*more) break;
        SocketAddress a;
        if (auto s = read_one(d, a); !s) return s;
        out.push_back(a);
    }
    d.leave();
    return base::ok;
}

base::Result<wire::Frame, TransportError> encode_rv_request(const RvRequest& request) {
    return wire::build_frame(kRvMaxPayload, [&](wire::cbor::Writer& w) {
        std::visit(
            [&](const auto& r) {
                using T = std::decay_t<decltype(r)>;
                // Ping has no fields and travels as a bare text, without the one-entry map around
                // the others. Each map count must equal the pairs written after it, as Lookup's 2
                // covers version and target_id.
                if constexpr (std::is_same_v<T, Ping>) {
                    w.text("Ping");
                } else if constexpr (std::is_same_v<T, Register>) {
                    w.map(1);
                    w.text("Register");
                    w.map(2);
                    w.text("version");
                    w.uint(r.version);
                    w.text("local_addrs");
                    w.array(r.local_addrs.size());
                    for (const auto& a : r.local_addrs) write_socket_address(w, a);
                } else if constexpr (std::is_same_v<T, Lookup>) {
                    w.map(1);
                    w.text("Lookup");
                    w.map(2);
                    w.text("version");
                    w.uint(r.version);
                    w.text("target_id");
                    w.text(r.target_id);
                } else {
                    w.map(1);
                    w.text("RelayRequest");
                    w.map(1);
                    w.text("session_id");
                    w.uint(r.session_id);
                }
            },
            request);
    });
}

}  // namespace ryn::rendezvous
