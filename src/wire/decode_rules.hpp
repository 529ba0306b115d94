#pragma once
// Reading helpers shared by the message decoders: struct-variant payloads (by name or by
// position), records given as maps, and the error value that every decoder returns.

#include <span>
#include <string>
#include <string_view>

#include "wire/cbor/reader.hpp"
#include "wire/transport_error.hpp"

namespace ryn::wire {

// Protocol error "CBOR çözümlenemedi: {decoder error text}".
TransportError cbor_decode_error(const cbor::DecodeError& e);

// Struct-variant payload: a map by field name, or an array with the fields in declaration order
// (elements after the last field are left unread). Every field is required; missing fields are
// reported in declaration order, a short array with `count_text`.
template <class ReadField>
cbor::DecodeStatus read_struct_variant(cbor::Decoder& d, std::string_view expecting, std::string_view count_text,
                                       std::span<const std::string_view> fields, ReadField&& read_field) {
    auto h = cbor::open_struct_payload(d, expecting);
    if (!h) return base::Err{std::move(h).error()};
    if (h->kind == cbor::HeadKind::Map) {
        auto seen = cbor::read_record_fields(d, *h, fields, read_field);
        if (!seen) return base::Err{std::move(seen).error()};
        const std::uint32_t all = (fields.size() >= 32) ? ~0u : ((1u << fields.size()) - 1);
        if (auto s = cbor::require_fields(*seen, all, fields); !s) return s;
    } else {
        cbor::Items items(*h);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto more = items.next(d);
            if (!more) return base::Err{std::move(more).error()};
            if (!*more) return base::Err{cbor::invalid_length(i, count_text)};
            if (auto s = read_field(i); !s) return s;
        }
    }
    d.leave();
    return base::ok;
}

// A record read by name only: tags skipped, must be a map (else "expected map"); takes one level.
template <class ReadField>
cbor::Decoded<std::uint32_t> read_record_map(cbor::Decoder& d, std::span<const std::string_view> fields,
                                              ReadField&& read_field) {
    auto h = d.pull_past_tags();
    if (!h) return base::Err{std::move(h).error()};
    if (h->kind != cbor::HeadKind::Map) return base::Err{cbor::invalid_type(cbor::describe(*h), "map")};
    if (auto s = d.enter(); !s) return base::Err{std::move(s).error()};
    auto seen = cbor::read_record_fields(d, *h, fields, read_field);
    if (!seen) return seen;
    d.leave();
    return seen;
}

// Assigns a successfully read value, or passes the error on.
template <class T, class V>
cbor::DecodeStatus assign(T& target, cbor::Decoded<V>&& value) {
    if (!value) return base::Err{std::move(value).error()};
    target = static_cast<T>(*value);
    return base::ok;
}

}  // namespace ryn::wire
