/*
 * Converts the server's side of the rendezvous protocol to and from CBOR: events are written,
 * requests are read. An event becomes a map with a single entry, from its name to a map of its
 * fields, and the same writer serves both the bare payload and the framed message. Requests are
 * read by name first, which selects the fields to expect, and every failure returns an error in
 * place of a partly filled request. The reading helpers keep the decoder's nesting in step by
 * pairing each enter with a leave on success.
 */
#include "rendezvous/server/codec.hpp"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include <climits>

#include "wire/decode_rules.hpp"

namespace ryn::rendezvous::server {
namespace {

using wire::cbor::Decoded;
using wire::cbor::DecodeStatus;
using wire::cbor::Decoder;
using wire::cbor::HeadKind;

// Bytes go out as a CBOR array of integers and not as a byte string, the same shape that
// read_octets expects for address octets.
void write_bytes_as_array(wire::cbor::Writer& w, std::span<const std::uint8_t> bytes) {
    w.array(bytes.size());
    for (auto b : bytes) w.uint(b);
}

// RelayUnavailable, for example, becomes {"RelayUnavailable": {"session_id": 7, "reason": ...}}.
// Each map states its size before its entries, so the number given to map must match the name and
// value pairs written after it; adding a field means raising it too.
void write_event(wire::cbor::Writer& w, const RvEvent& event) {
    w.map(1);
    w.text(rv_event_name(event));
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Registered>) {
                w.map(2);
                w.text("device_id");
                w.text(e.device_id);
                w.text("observed_addr");
                write_socket_address(w, e.observed_addr);
            } else if constexpr (std::is_same_v<T, RegisterFailed>) {
                w.map(1);
                w.text("reason");
                w.text(register_error_name(e.reason));
            } else if constexpr (std::is_same_v<T, Peer>) {
                w.map(4);
                w.text("session_id");
                w.uint(e.session_id);
                w.text("host_fingerprint");
                write_bytes_as_array(w, e.host_fingerprint);
                w.text("host_addr");
                write_socket_address(w, e.host_addr);
                w.text("host_local_addrs");
                // The list's length is written ahead of its items, so an empty list is still
                // present as an array of length 0.
                w.array(e.host_local_addrs.size());
                for (const auto& a : e.host_local_addrs) write_socket_address(w, a);
            } else if constexpr (std::is_same_v<T, LookupFailed>) {
                w.map(1);
                w.text("reason");
                w.text(lookup_error_name(e.reason));
            } else if constexpr (std::is_same_v<T, Incoming>) {
                w.map(4);
                w.text("session_id");
                w.uint(e.session_id);
                w.text("viewer_fingerprint");
                write_bytes_as_array(w, e.viewer_fingerprint);
                w.text("viewer_id");
                w.text(e.viewer_id);
                w.text("viewer_addr");
                write_socket_address(w, e.viewer_addr);
            } else if constexpr (std::is_same_v<T, RelayGrant>) {
                w.map(3);
                w.text("session_id");
                w.uint(e.session_id);
                w.text("relay_port");
                w.uint(e.relay_port);
                w.text("token");
                write_bytes_as_array(w, e.token);
            } else if constexpr (std::is_same_v<T, RelayUnavailable>) {
                w.map(2);
                w.text("session_id");
                w.uint(e.session_id);
                w.text("reason");
                w.text(relay_error_name(e.reason));
            } else {
                // Takes whatever alternative has no branch above. A new event type needs its own
                // branch, or it would be written in this shape if it has an observed_addr and fail
                // to compile if not.
                w.map(1);
                w.text("observed_addr");
                write_socket_address(w, e.observed_addr);
            }
        },
        event);
}

// Positions matter: matching returns an index into this table, and read_rv_request compares it
// with 0, 1 and 3. Reordering the names would decode one request as another.
constexpr std::string_view kRequestNames[] = {"Register", "Lookup", "RelayRequest", "Ping"};
// Index 0 is read with 4 octets and index 1 with 16, so this order is fixed as well.
constexpr std::string_view kAddressKinds[] = {"V4", "V6"};

// Reads exactly N integers from 0 to 255. A byte string, an array of unstated length or one of
// another size is refused before any element is read. On a later failure out may be partly filled,
// so callers must not use it then.
template <std::size_t N>
DecodeStatus read_octets(Decoder& d, std::array<std::uint8_t, N>& out) {
    // Built once for each N, as the template has a separate static for every size.
    static const std::string expected = "an array of length " + std::to_string(N);
    auto h = d.pull_past_tags();
    if (!h) return base::Err{std::move(h).error()};
    if (h->kind != HeadKind::Array || h->indefinite || h->arg != N) return base::Err{wire::cbor::invalid_type(wire::cbor::describe(*h), expected)};
    if (auto s = d.enter(); !s) return s;
    for (std::size_t i = 0; i < N; ++i) {
        auto v = wire::cbor::read_unsigned(d, 255, "u8");
        if (!v) return base::Err{std::move(v).error()};
        out[i] = static_cast<std::uint8_t>(*v);
    }
    d.leave();
    return base::ok;
}

// Reads the form {"V4": [[192, 0, 2, 1], 443]}: a map with one entry, from the family to a pair of
// octets and port. out is assigned only after the port has been read, so a failure leaves it
// untouched.
DecodeStatus read_address(Decoder& d, SocketAddress& out) {
    auto h = d.pull_past_tags();
    if (!h) return base::Err{std::move(h).error()};
    if (h->kind != HeadKind::Map || h->indefinite || h->arg != 1) return base::Err{wire::cbor::invalid_type(wire::cbor::describe(*h), "enum SocketAddr")};
    if (auto s = d.enter(); !s) return s;
    auto name = wire::cbor::read_name(d);
    if (!name) return base::Err{std::move(name).error()};
    auto kind = wire::cbor::match_variant(*name, kAddressKinds);
    if (!kind) return base::Err{std::move(kind).error()};
    auto pair = d.pull_past_tags();
    if (!pair) return base::Err{std::move(pair).error()};
    if (pair->kind != HeadKind::Array || pair->indefinite || pair->arg != 2) {
        return base::Err{wire::cbor::invalid_type(wire::cbor::describe(*pair), "tuple of 2 elements")};
    }
    if (auto s = d.enter(); !s) return s;
    asio::ip::address ip;
    // The family name alone decides how many octets must follow; "V4" with 16 octets fails in
    // read_octets.
    if (*kind == 0) {
        std::array<std::uint8_t, 4> o{};
        if (auto s = read_octets(d, o); !s) return s;
        ip = asio::ip::address_v4(o);
    } else {
        std::array<std::uint8_t, 16> o{};
        if (auto s = read_octets(d, o); !s) return s;
        ip = asio::ip::address_v6(o);
    }
    auto port = wire::cbor::read_unsigned(d, 65535, "u16");
    if (!port) return base::Err{std::move(port).error()};
    // Closes the pair and then the outer map; read_octets has already closed its own array.
    d.leave();
    d.leave();
    out = SocketAddress(ip, static_cast<std::uint16_t>(*port));
    return base::ok;
}

}  // namespace

// The bare CBOR without a frame and without the size limit that encode_rv_event applies.
std::vector<std::uint8_t> rv_event_payload(const RvEvent& event) {
    std::vector<std::uint8_t> out;
    wire::cbor::Writer w(out);
    write_event(w, event);
    return out;
}

// Framing can fail, for instance on a payload over kRvMaxPayload, so the result must be checked
// before sending.
base::Result<wire::Frame, TransportError> encode_rv_event(const RvEvent& event) {
    return wire::build_frame(kRvMaxPayload, [&](wire::cbor::Writer& w) { write_event(w, event); });
}

// Reads the request's name, then the fields that belong to it. An unknown name is refused before
// any field is looked at, and the decoded request is returned only if every step succeeded.
wire::cbor::Decoded<RvRequest> read_rv_request(std::span<const std::uint8_t> payload) {
    Decoder d(payload);
    auto name = wire::cbor::read_variant_selector(d);
    if (!name) return base::Err{std::move(name).error()};
    auto index = wire::cbor::match_variant(*name, kRequestNames);
    if (!index) return base::Err{std::move(index).error()};
    RvRequest request;
    DecodeStatus status = base::ok;
    if (*index == 3) {
        // "Ping" is a bare name; a selector map around it would carry a payload nobody expects.
        request = Ping{};
        d.leave();
        // A bare "Ping" uses up the whole input. In {"Ping": null} the null is still unread at
        // this point, so the positions differ and the request is refused.
        if (d.position() != d.input_size()) return base::Err{wire::cbor::invalid_type("map", "unit variant")};
        return request;
    }
    const std::string expecting = "struct variant RvRequest::" + std::string(kRequestNames[*index]);
    if (*index == 0) {
        static constexpr std::string_view f[] = {"version", "local_addrs"};
        Register r;
        // The callback receives a field's index in f, not its position in the message, so the
        // order of f and the tests on i must change together.
        status = wire::read_struct_variant(d, expecting, expecting + " with 2 elements", f, [&](std::size_t i) -> DecodeStatus {
            if (i == 0) return wire::assign(r.version, wire::cbor::read_unsigned(d, 65535, "u16"));
            return read_address_list(d, r.local_addrs, &read_address);
        });
        request = std::move(r);
    } else if (*index == 1) {
        static constexpr std::string_view f[] = {"version", "target_id"};
        Lookup r;
        status = wire::read_struct_variant(d, expecting, expecting + " with 2 elements", f, [&](std::size_t i) -> DecodeStatus {
            if (i == 0) return wire::assign(r.version, wire::cbor::read_unsigned(d, 65535, "u16"));
            return wire::cbor::read_text(d, r.target_id);
        });
        request = std::move(r);
    } else {
        static constexpr std::string_view f[] = {"session_id"};
        RelayRequest r;
        status = wire::read_struct_variant(d, expecting, expecting + " with 1 element", f, [&](std::size_t) -> DecodeStatus {
            // The bound is the full 64-bit range, so every unsigned value is accepted as a session
            // id.
            return wire::assign(r.session_id, wire::cbor::read_unsigned(d, UINT64_MAX, ""));
        });
        request = r;
    }
    // One check serves all three branches: by now request may hold a half-read value, which is
    // discarded here.
    if (!status) return base::Err{std::move(status).error()};
    d.leave();
    return request;
}

}  // namespace ryn::rendezvous::server
