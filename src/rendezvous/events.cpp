/*
 * Decodes one CBOR payload from the server into an RvEvent. read_rv_event reads the variant name,
 * finds its position in kEventNames, and that position selects a field list and a lambda that
 * reads one field at a time. The small readers share one Decoder and consume it in step, so after
 * the first error the rest of the payload is given up. The name tables serve both directions,
 * matching incoming names and naming values for display, which ties their order to the enums and
 * to the alternatives of RvEvent.
 */
#include "rendezvous/events.hpp"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include <climits>

#include "wire/decode_rules.hpp"

namespace ryn::rendezvous {
namespace {

using wire::cbor::Decoded;
using wire::cbor::DecodeStatus;
using wire::cbor::Decoder;
using wire::cbor::HeadKind;

// The position here is the case number in read_rv_event and also the index of the alternative in
// RvEvent: "Peer" is 2 in all three. The last name is handled by the default branch, so a name
// added after "Pong" needs a case of its own or it would be read as a Pong.
constexpr std::string_view kEventNames[] = {"Registered", "RegisterFailed",   "Peer",
                                            "LookupFailed", "Incoming",       "RelayGrant",
                                            "RelayUnavailable", "Pong"};
// In this table and the next two the position is cast directly to the enum value, so "ServerFull"
// becomes RegisterError 2. Reordering a table or its enum alone would silently change reasons.
constexpr std::string_view kRegisterErrors[] = {"IdInUse", "Version", "ServerFull"};
constexpr std::string_view kLookupErrors[] = {"NotFound", "RateLimited", "Version", "Invalid"};
constexpr std::string_view kRelayErrors[] = {"Full", "UnknownSession", "PeerGone", "PeerBusy", "Disabled"};
// Position 0 means a 4-byte address; read_socket_address takes the other one as 16 bytes.
constexpr std::string_view kAddressKinds[] = {"V4", "V6"};

// N bytes: an array of N integers 0..255, or a byte string of at least N bytes (first N taken).
template <std::size_t N>
DecodeStatus read_fixed_bytes(Decoder& d, std::span<std::uint8_t, N> out) {
    static const std::string expected = "an array of length " + std::to_string(N);
    auto h = d.pull_past_tags();
    if (!h) return base::Err{std::move(h).error()};
    if (h->kind == HeadKind::Bytes) {
        auto content = wire::cbor::read_string_content(d, *h);
        if (!content) return base::Err{std::move(content).error()};
        if (content->size() < N) return base::Err{wire::cbor::invalid_length(content->size(), expected)};
        std::copy_n(content->begin(), N, out.begin());
        return base::ok;
    }
    if (h->kind != HeadKind::Array) return base::Err{wire::cbor::invalid_type(wire::cbor::describe(*h), expected)};
    // On success this is matched by the leave at the end. Error paths return without one, because
    // the decoder is not used further after a failure.
    if (auto s = d.enter(); !s) return s;
    wire::cbor::Items items(*h);
    for (std::size_t i = 0; i < N; ++i) {
        auto more = items.next(d);
        if (!more) return base::Err{std::move(more).error()};
        // The array ended early, and the error carries the number of entries really read: three
        // entries for N = 4 report 3.
        if (!*more) return base::Err{wire::cbor::invalid_length(i, expected)};
        auto v = wire::cbor::read_unsigned(d, 255, "u8");
        if (!v) return base::Err{std::move(v).error()};
        out[i] = static_cast<std::uint8_t>(*v);
    }
    // Longer arrays are refused rather than left half read.
    auto more = items.next(d);
    if (!more) return base::Err{std::move(more).error()};
    // Reading stops at the first surplus entry, so the reported length is N + 1 whatever the true
    // one is: an array of 40 for N = 32 reports 33.
    if (*more) return base::Err{wire::cbor::invalid_length(N + 1, expected)};
    d.leave();
    return base::ok;
}

DecodeStatus read_u64(Decoder& d, std::uint64_t& out) {
    auto v = wire::cbor::read_unsigned(d, UINT64_MAX, "");
    if (!v) return base::Err{std::move(v).error()};
    out = *v;
    return base::ok;
}

// The limit makes the narrowing cast lossless: 65536 is refused rather than wrapped to port 0.
DecodeStatus read_u16(Decoder& d, std::uint16_t& out) {
    auto v = wire::cbor::read_unsigned(d, 65535, "u16");
    if (!v) return base::Err{std::move(v).error()};
    out = static_cast<std::uint16_t>(*v);
    return base::ok;
}

// The expected shape is a map with one entry, from "V4" or "V6" to a pair of address bytes and
// port. The name comes first on the wire, so the byte count is known before the address is read.
// The output is assigned at the very end, and a failure leaves it as it was.
DecodeStatus read_socket_address(Decoder& d, SocketAddress& out) {
    auto h = d.pull_past_tags();
    if (!h) return base::Err{std::move(h).error()};
    // A map of indefinite length is refused even if it would hold one entry, since its head does
    // not state a count to check.
    if (h->kind != HeadKind::Map || h->indefinite || h->arg != 1) {
        return base::Err{wire::cbor::invalid_type(h->kind == HeadKind::Map ? "map" : wire::cbor::describe(*h), "enum SocketAddr")};
    }
    if (auto s = d.enter(); !s) return s;
    auto name = wire::cbor::read_name(d);
    if (!name) return base::Err{std::move(name).error()};
    auto kind = wire::cbor::match_variant(*name, kAddressKinds);
    if (!kind) return base::Err{std::move(kind).error()};
    static constexpr std::string_view kPair = "tuple of 2 elements";
    auto pair = d.pull_past_tags();
    if (!pair) return base::Err{std::move(pair).error()};
    if (pair->kind != HeadKind::Array) return base::Err{wire::cbor::invalid_type(wire::cbor::describe(*pair), kPair)};
    if (auto s = d.enter(); !s) return s;
    wire::cbor::Items items(*pair);
    asio::ip::address ip;
    std::uint16_t port = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        auto more = items.next(d);
        if (!more) return base::Err{std::move(more).error()};
        if (!*more) return base::Err{wire::cbor::invalid_length(i, kPair)};
        // The pair is read in wire order: round 0 takes the address, round 1 the port.
        if (i == 1) {
            if (auto s = read_u16(d, port); !s) return s;
        } else if (*kind == 0) {
            std::array<std::uint8_t, 4> o{};
            if (auto s = read_fixed_bytes<4>(d, o); !s) return s;
            ip = asio::ip::address_v4(o);
        } else {
            std::array<std::uint8_t, 16> o{};
            if (auto s = read_fixed_bytes<16>(d, o); !s) return s;
            ip = asio::ip::address_v6(o);
        }
    }
    auto extra = items.next(d);
    if (!extra) return base::Err{std::move(extra).error()};
    if (*extra) return base::Err{wire::cbor::invalid_length(3, kPair)};
    // Two levels were entered, the pair and the map around it, so two are left.
    d.leave();
    d.leave();
    out = SocketAddress(ip, port);
    return base::ok;
}

template <class E, std::size_t K>
DecodeStatus read_error_kind(Decoder& d, const std::string_view (&names)[K], E& out) {
    auto h = d.pull_past_tags();
    if (!h) return base::Err{std::move(h).error()};
    if (h->kind != HeadKind::Text) return base::Err{wire::cbor::invalid_type(wire::cbor::describe(*h), "a unit variant name")};
    // The head was taken just to see that a plain text follows. It is put back so that read_name
    // can read the name from its beginning.
    d.push(*h);
    auto name = wire::cbor::read_name(d);
    if (!name) return base::Err{std::move(name).error()};
    auto index = wire::cbor::match_variant(*name, names);
    if (!index) return base::Err{std::move(index).error()};
    // The cast relies on the table passed in having the same order as E; the caller has to pair
    // the right table with the right field.
    out = static_cast<E>(*index);
    return base::ok;
}

DecodeStatus read_text_field(Decoder& d, std::string& out) { return wire::cbor::read_text(d, out); }

template <std::size_t F, class ReadField>
DecodeStatus read_record(Decoder& d, std::string_view variant, const std::string_view (&fields)[F],
                         ReadField&& read_field) {
    // These texts are for error messages: Registered gives "struct variant RvEvent::Registered
    // with 2 elements", Pong the singular "with 1 element".
    const std::string expecting = "struct variant RvEvent::" + std::string(variant);
    const std::string count = expecting + " with " + std::to_string(F) + (F == 1 ? " element" : " elements");
    return wire::read_struct_variant(d, expecting, count, std::span<const std::string_view>(fields, F),
                                         std::forward<ReadField>(read_field));
}

}  // namespace

// The three name functions index their table without a bounds check, so the value must be a
// declared enumerator. Values from read_error_kind fulfil this, being positions found in the same
// table.
std::string_view register_error_name(RegisterError e) noexcept { return kRegisterErrors[static_cast<int>(e)]; }
std::string_view lookup_error_name(LookupError e) noexcept { return kLookupErrors[static_cast<int>(e)]; }
std::string_view relay_error_name(RelayError e) noexcept { return kRelayErrors[static_cast<int>(e)]; }

std::string_view rv_event_name(const RvEvent& event) noexcept { return kEventNames[event.index()]; }

wire::cbor::Decoded<RvEvent> read_rv_event(std::span<const std::uint8_t> payload) {
    Decoder d(payload);
    auto name = wire::cbor::read_variant_selector(d);
    if (!name) return base::Err{std::move(name).error()};
    auto index = wire::cbor::match_variant(*name, kEventNames);
    if (!index) return base::Err{std::move(index).error()};
    const auto variant = kEventNames[*index];
    DecodeStatus status = base::ok;
    RvEvent event;
    switch (*index) {
        case 0: {
            // The lambda's index is the position in this list, so the two must be changed
            // together: here 0 is device_id and 1 is observed_addr. The other cases follow the
            // same scheme.
            static constexpr std::string_view f[] = {"device_id", "observed_addr"};
            Registered r;
            status = read_record(d, variant, f, [&](std::size_t i) {
                return i == 0 ? read_text_field(d, r.device_id) : read_socket_address(d, r.observed_addr);
            });
            event = std::move(r);
            break;
        }
        case 1: {
            static constexpr std::string_view f[] = {"reason"};
            RegisterFailed r;
            status = read_record(d, variant, f, [&](std::size_t) { return read_error_kind(d, kRegisterErrors, r.reason); });
            event = r;
            break;
        }
        case 2: {
            static constexpr std::string_view f[] = {"session_id", "host_fingerprint", "host_addr", "host_local_addrs"};
            Peer r;
            status = read_record(d, variant, f, [&](std::size_t i) -> DecodeStatus {
                switch (i) {
                    case 0: return read_u64(d, r.session_id);
                    // A fingerprint has 32 bytes; a shorter one fails the whole event.
                    case 1: return read_fixed_bytes<32>(d, r.host_fingerprint);
                    case 2: return read_socket_address(d, r.host_addr);
                    // The list reader is given the single-address reader, so local addresses obey
                    // the same rules as host_addr.
                    default: return read_address_list(d, r.host_local_addrs, &read_socket_address);
                }
            });
            event = std::move(r);
            break;
        }
        case 3: {
            static constexpr std::string_view f[] = {"reason"};
            LookupFailed r;
            status = read_record(d, variant, f, [&](std::size_t) { return read_error_kind(d, kLookupErrors, r.reason); });
            event = r;
            break;
        }
        case 4: {
            static constexpr std::string_view f[] = {"session_id", "viewer_fingerprint", "viewer_id", "viewer_addr"};
            Incoming r;
            status = read_record(d, variant, f, [&](std::size_t i) -> DecodeStatus {
                switch (i) {
                    case 0: return read_u64(d, r.session_id);
                    case 1: return read_fixed_bytes<32>(d, r.viewer_fingerprint);
                    case 2: return read_text_field(d, r.viewer_id);
                    default: return read_socket_address(d, r.viewer_addr);
                }
            });
            event = std::move(r);
            break;
        }
        case 5: {
            static constexpr std::string_view f[] = {"session_id", "relay_port", "token"};
            RelayGrant r;
            status = read_record(d, variant, f, [&](std::size_t i) -> DecodeStatus {
                switch (i) {
                    case 0: return read_u64(d, r.session_id);
                    case 1: return read_u16(d, r.relay_port);
                    // The token is 16 raw bytes and is kept as received, without being
                    // interpreted.
                    default: return read_fixed_bytes<16>(d, r.token);
                }
            });
            event = r;
            break;
        }
        case 6: {
            static constexpr std::string_view f[] = {"session_id", "reason"};
            RelayUnavailable r;
            status = read_record(d, variant, f, [&](std::size_t i) -> DecodeStatus {
                return i == 0 ? read_u64(d, r.session_id) : read_error_kind(d, kRelayErrors, r.reason);
            });
            event = r;
            break;
        }
        // Reached for position 7, Pong; an unknown name has already been refused by match_variant.
        default: {
            static constexpr std::string_view f[] = {"observed_addr"};
            Pong r;
            status = read_record(d, variant, f, [&](std::size_t) { return read_socket_address(d, r.observed_addr); });
            event = r;
            break;
        }
    }
    // The record is stored in the event even when a field failed, so this check must come before
    // the return, or a half-filled event would be handed out.
    if (!status) return base::Err{std::move(status).error()};
    d.leave();
    return event;
}

}  // namespace ryn::rendezvous
