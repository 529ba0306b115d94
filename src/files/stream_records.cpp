/*
 * Translates frames and listing chunks between structs and CBOR bytes. A frame is a set of nested
 * maps: Header or Trailer outermost, for a header the variant's name next, and the fields
 * innermost. Encoding writes them from the outside in, and decoding follows the same path through
 * read_envelope and read_fields, leaving each nesting level once its content is read. The name
 * arrays tie the two directions together, since a position in them serves as variant index, field
 * index or bit number. A decoding error returns without leaving the open levels, as the decoder is
 * local to the call and is dropped with it.
 */
#include "files/stream_records.hpp"

#include <array>

#include "wire/decode_rules.hpp"
#include "wire/host_control.hpp"

namespace ryn::files {

namespace {

using wire::cbor::Decoded;
using wire::cbor::DecodeStatus;

// decode_frame takes index 0 as a header and the other as a trailer, so the order is fixed.
constexpr std::array<std::string_view, 2> kFrameNames = {"Header", "Trailer"};
// Must keep the order of the alternatives in StreamHeader: write_header looks the name up by
// h.index(), and read_stream_header switches on the same number. Changing one order alone would
// send a record under another record's name.
constexpr std::array<std::string_view, 5> kHeaderNames = {"Download", "Upload", "DownloadError", "UploadResult", "List"};
// In this and the field arrays below, position i is the number handed to the field reader, bit i
// of the required mask and element i of the array form. Reordering names means changing the
// matching lambda and mask as well.
constexpr std::array<std::string_view, 3> kDownloadFields = {"id", "path", "size"};
constexpr std::array<std::string_view, 3> kUploadFields = {"id", "name", "size"};
constexpr std::array<std::string_view, 3> kDownloadErrorFields = {"id", "path", "message"};
constexpr std::array<std::string_view, 3> kUploadResultFields = {"id", "ok", "message"};
// `hidden` stays last because an array may stop after the first four elements.
constexpr std::array<std::string_view, 5> kListFields = {"request", "path", "error", "truncated", "hidden"};
constexpr std::array<std::string_view, 1> kTrailerFields = {"sha256"};

void write_optional_text(wire::cbor::Writer& w, const std::optional<std::string>& v) {
    // No value is written as null rather than left out, so the key keeps its partner and the map's
    // count holds.
    if (v)
        w.text(*v);
    else
        w.null();
}

void write_header(wire::cbor::Writer& w, const StreamHeader& h) {
    w.map(1);
    w.text(kHeaderNames[h.index()]);
    std::visit(
        [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, DownloadHeader>) {
                // The count goes out before the pairs and must equal their number. A fourth pair
                // under map(3) would lie outside the map, and the reader would take it for
                // whatever comes next.
                w.map(3);
                w.text("id"), w.uint(r.id), w.text("path"), w.text(r.path), w.text("size"), w.uint(r.size);
            } else if constexpr (std::is_same_v<T, UploadHeader>) {
                w.map(3);
                w.text("id"), w.uint(r.id), w.text("name"), w.text(r.name), w.text("size"), w.uint(r.size);
            } else if constexpr (std::is_same_v<T, DownloadErrorHeader>) {
                w.map(3);
                w.text("id"), w.uint(r.id), w.text("path"), w.text(r.path), w.text("message"), w.text(r.message);
            } else if constexpr (std::is_same_v<T, UploadResultHeader>) {
                w.map(3);
                w.text("id"), w.uint(r.id), w.text("ok"), w.boolean(r.ok), w.text("message");
                write_optional_text(w, r.message);
            } else {
                // The count must agree with the test on `hidden` below: zero gives four pairs,
                // anything else five.
                w.map(r.hidden == 0 ? 4 : 5);
                w.text("request"), w.text(r.request), w.text("path"), w.text(r.path), w.text("error");
                write_optional_text(w, r.error);
                w.text("truncated"), w.boolean(r.truncated);
                if (r.hidden != 0) w.text("hidden"), w.uint(r.hidden);
            }
        },
        h);
}

// The envelope of a variant: exactly a definite map of one entry (tags in front skipped), whose
// key is the name. Takes one nesting level.
Decoded<std::size_t> read_envelope(wire::cbor::Decoder& d, std::span<const std::string_view> names) {
    auto h = d.pull_past_tags();
    if (!h) return base::Err{std::move(h).error()};
    if (h->kind != wire::cbor::HeadKind::Map) return base::Err{wire::cbor::invalid_type(wire::cbor::describe(*h), "a map of one variant")};
    // An indefinite map carries no count, so the error reports length 0 for it; otherwise it
    // reports the real count, such as 2.
    if (h->indefinite || h->arg != 1) return base::Err{wire::cbor::invalid_length(h->indefinite ? 0 : h->arg, "a map of one variant")};
    // The level entered here is still open on return, because the variant's value has yet to be
    // read. The caller leaves it after reading that value.
    if (auto s = d.enter(); !s) return base::Err{std::move(s).error()};
    auto name = wire::cbor::read_name(d);
    if (!name) return base::Err{std::move(name).error()};
    return wire::cbor::match_variant(*name, names);
}

DecodeStatus read_u32(wire::cbor::Decoder& d, std::uint32_t& out) {
    return wire::assign(out, wire::cbor::read_unsigned(d, UINT32_MAX, "u32"));
}
DecodeStatus read_u64(wire::cbor::Decoder& d, std::uint64_t& out) {
    return wire::assign(out, wire::cbor::read_unsigned(d, UINT64_MAX, ""));
}
DecodeStatus read_optional_text(wire::cbor::Decoder& d, std::optional<std::string>& out) {
    // Null is looked for before text, so null gives no value while an empty string stays a value
    // that is present.
    auto absent = wire::cbor::read_absent(d);
    if (!absent) return base::Err{std::move(absent).error()};
    if (*absent) {
        out.reset();
        return base::ok;
    }
    std::string s;
    if (auto st = wire::cbor::read_text(d, s); !st) return st;
    out = std::move(s);
    return base::ok;
}

// A variant's fields: a map by name (keys in any order, unknown ones skipped, `required` bits
// must be seen) or an array by position (at least `positional` elements, all fields when zero;
// the later ones are optional fields that older peers do not send).
template <class ReadField>
DecodeStatus read_fields(wire::cbor::Decoder& d, std::string_view variant, std::span<const std::string_view> fields,
                         std::uint32_t required, ReadField&& read_field, std::size_t positional = 0) {
    // Zero asks for all fields: a Download array needs three elements, while List passes 4 and can
    // do without its fifth.
    if (positional == 0) positional = fields.size();
    const std::string expecting = "struct variant " + std::string(variant);
    auto h = wire::cbor::open_struct_payload(d, expecting);
    if (!h) return base::Err{std::move(h).error()};
    if (h->kind == wire::cbor::HeadKind::Map) {
        auto seen = wire::cbor::read_record_fields(d, *h, fields, read_field);
        if (!seen) return base::Err{std::move(seen).error()};
        if (auto s = wire::cbor::require_fields(*seen, required, fields); !s) return s;
    } else {
        wire::cbor::Items items(*h);
        // With List, a four-element array ends at i = 4, which has reached `positional`, so
        // `hidden` keeps its default of 0. An array of three ends at i = 3 and fails with length
        // 3.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto more = items.next(d);
            if (!more) return base::Err{std::move(more).error()};
            if (!*more) {
                if (i >= positional) break;
                return base::Err{wire::cbor::invalid_length(i, expecting + " with " + std::to_string(positional) + " elements")};
            }
            if (auto s = read_field(i); !s) return s;
        }
    }
    d.leave();
    return base::ok;
}

Decoded<StreamHeader> read_stream_header(wire::cbor::Decoder& d) {
    auto index = read_envelope(d, kHeaderNames);
    if (!index) return base::Err{std::move(index).error()};
    // Holds the outcome of whichever case runs. A failed case still moves its half-filled record
    // into `out`, but the check after the switch returns the error instead.
    DecodeStatus st = base::ok;
    StreamHeader out;
    switch (*index) {
        case 0: {
            DownloadHeader r;
            // All three bits set: a map without id, path or size is refused.
            st = read_fields(d, "Download", kDownloadFields, 0b111, [&](std::size_t i) -> DecodeStatus {
                if (i == 0) return read_u32(d, r.id);
                if (i == 1) return wire::cbor::read_text(d, r.path);
                return read_u64(d, r.size);
            });
            out = std::move(r);
            break;
        }
        case 1: {
            UploadHeader r;
            st = read_fields(d, "Upload", kUploadFields, 0b111, [&](std::size_t i) -> DecodeStatus {
                if (i == 0) return read_u32(d, r.id);
                if (i == 1) return wire::cbor::read_text(d, r.name);
                return read_u64(d, r.size);
            });
            out = std::move(r);
            break;
        }
        case 2: {
            DownloadErrorHeader r;
            st = read_fields(d, "DownloadError", kDownloadErrorFields, 0b111, [&](std::size_t i) -> DecodeStatus {
                if (i == 0) return read_u32(d, r.id);
                if (i == 1) return wire::cbor::read_text(d, r.path);
                return wire::cbor::read_text(d, r.message);
            });
            out = std::move(r);
            break;
        }
        case 3: {
            UploadResultHeader r;
            // 0b011 requires id and ok, so a map may omit message. The array form still needs
            // three elements, with null for no message.
            st = read_fields(d, "UploadResult", kUploadResultFields, 0b011, [&](std::size_t i) -> DecodeStatus {
                if (i == 0) return read_u32(d, r.id);
                if (i == 1) return wire::assign(r.ok, wire::cbor::read_bool(d));
                return read_optional_text(d, r.message);
            });
            out = std::move(r);
            break;
        }
        // Stands for index 4, List. A variant added to the names needs its own case, or its fields
        // would be read as a List.
        default: {
            ListHeader r;
            // 0b01011 sets bits 0, 1 and 3: request, path and truncated are required, while error
            // and hidden may be missing from a map. The closing 4 is the shortest array accepted.
            st = read_fields(
                d, "List", kListFields, 0b01011,
                [&](std::size_t i) -> DecodeStatus {
                    if (i == 0) return wire::cbor::read_text(d, r.request);
                    if (i == 1) return wire::cbor::read_text(d, r.path);
                    if (i == 2) return read_optional_text(d, r.error);
                    if (i == 3) return wire::assign(r.truncated, wire::cbor::read_bool(d));
                    return read_u64(d, r.hidden);
                },
                4);
            out = std::move(r);
            break;
        }
    }
    if (!st) return base::Err{std::move(st).error()};
    // Closes the level that read_envelope opened for the variant's map; decode_frame does the same
    // for the outer one.
    d.leave();
    return out;
}

}  // namespace

std::vector<std::uint8_t> encode_frame(const Frame& frame) {
    std::vector<std::uint8_t> out;
    wire::cbor::Writer w(out);
    // This one-entry map is the envelope decode_frame expects, so the names written below must
    // match kFrameNames.
    w.map(1);
    if (const auto* h = std::get_if<StreamHeader>(&frame)) {
        w.text("Header");
        write_header(w, *h);
    } else {
        w.text("Trailer");
        w.map(1);
        w.text("sha256");
        w.text(std::get<Trailer>(frame).sha256);
    }
    return out;
}

Decoded<Frame> decode_frame(std::span<const std::uint8_t> payload) {
    wire::cbor::Decoder d(payload);
    auto index = read_envelope(d, kFrameNames);
    if (!index) return base::Err{std::move(index).error()};
    Frame out;
    if (*index == 0) {
        auto h = read_stream_header(d);
        if (!h) return base::Err{std::move(h).error()};
        out = std::move(*h);
    } else {
        Trailer t;
        // The trailer has a single field, so the index is ignored.
        auto st = read_fields(d, "Trailer", kTrailerFields, 0b1, [&](std::size_t) { return wire::cbor::read_text(d, t.sha256); });
        if (!st) return base::Err{std::move(st).error()};
        out = std::move(t);
    }
    d.leave();
    return out;
}

std::vector<std::uint8_t> encode_file_entries(std::span<const FileEntry> entries) {
    std::vector<std::uint8_t> out;
    wire::cbor::Writer w(out);
    // With no entries this still writes an empty array, not zero bytes, so the result is a chunk
    // write_data_chunk accepts.
    w.array(entries.size());
    for (const auto& e : entries) wire::write_file_entry_cbor(w, e);
    return out;
}

Decoded<std::vector<FileEntry>> decode_listing_chunk(std::span<const std::uint8_t> chunk) {
    // Entries are read under the host payload dialect, whereas decode_frame uses the decoder's
    // default.
    wire::cbor::Decoder d(chunk, wire::host_payload_dialect());
    auto h = d.pull_past_tags();
    if (!h) return base::Err{std::move(h).error()};
    // A listing chunk is an array; the byte-string form the control message allows is not.
    if (h->kind != wire::cbor::HeadKind::Array) return base::Err{wire::cbor::invalid_type(wire::cbor::describe(*h), "array")};
    // The head was pulled only to check its kind; it is put back because decode_file_entries reads
    // the array from its head.
    d.push(*h);
    return wire::decode_file_entries(d);
}

}  // namespace ryn::files
