/*
 * Converts host-to-viewer control messages between the HostControl variant, CBOR and debug text.
 * Decoding runs from decode_host_control through read_message, which reads the variant name, turns
 * it into an index and picks a reader for the payload. Record messages are maps read by name with
 * a mask of required fields, while the other messages with a payload need all their fields and may
 * also come as arrays. Encoding visits the variant and writes the item into a frame. The name
 * table, switch numbers, field tables and written keys must agree, and decoding stops at the first
 * error.
 */
#include "wire/host_control.hpp"

#include <algorithm>
#include <array>

#include "wire/debug_text.hpp"
#include "wire/decode_rules.hpp"

namespace ryn::wire {
namespace {

using cbor::Decoded;
using cbor::DecodeStatus;

// The position of a name is the case number in read_message and the index of the alternative in
// HostControl. Insert or move a name only together with both, or a payload is read as the wrong
// message.
constexpr std::array<std::string_view, 13> kHostControlNames = {
    "HelloAck", "Denied",      "VideoStart", "VideoStop",  "FileList",    "FileDataHeader", "FilePutAccept",
    "FileError", "Bye",        "InputStatus", "VideoStats", "CursorShape", "CursorPos",
};

// In this and the following tables the position of a name is the index given to the read callback,
// and bit i of a required mask stands for entry i. Optional fields sit at the end of the record
// tables, so the masks are runs of low ones.
constexpr std::array<std::string_view, 4> kHelloAckFields = {"version", "host_name", "video", "features"};
constexpr std::array<std::string_view, 2> kDeniedFields = {"reason", "code"};
constexpr std::array<std::string_view, 9> kStatsFields = {"encoder", "hardware",    "fps",     "kbps",         "encode_us",
                                                          "rtt_us",  "capture_fps", "skipped", "loss_permille"};
constexpr std::array<std::string_view, 7> kShapeFields = {"id", "width", "height", "hot_x", "hot_y", "rle", "scale_pct"};
constexpr std::array<std::string_view, 4> kPosFields = {"x", "y", "visible", "shape"};
constexpr std::array<std::string_view, 3> kVideoInfoFields = {"width", "height", "fps"};
constexpr std::array<std::string_view, 4> kEntryFields = {"name", "is_dir", "size", "modified"};
// For messages read through read_struct, the order here is also the wire order of the array form,
// so reordering names changes which element fills which member.
constexpr std::array<std::string_view, 1> kInfoFields = {"info"};
constexpr std::array<std::string_view, 2> kListFields = {"path", "entries"};
constexpr std::array<std::string_view, 3> kHeaderFields = {"id", "size", "sha256"};
constexpr std::array<std::string_view, 2> kAcceptFields = {"id", "accepted"};
constexpr std::array<std::string_view, 2> kErrorFields = {"id", "message"};
constexpr std::array<std::string_view, 1> kReasonFields = {"reason"};
constexpr std::array<std::string_view, 2> kStatusFields = {"ok", "reason"};

// Room reserved for a listing before its entries arrive: 1 MiB of decoded entries.
constexpr std::size_t kMaxReservedEntries = 18724;

// The limit handed to read_unsigned matches the target type, so the cast inside assign cannot cut
// a value: 65535 is stored, 65536 is an error.
DecodeStatus read_u16(cbor::Decoder& d, std::uint16_t& out) {
    return assign(out, cbor::read_unsigned(d, UINT16_MAX, "u16"));
}
DecodeStatus read_u32(cbor::Decoder& d, std::uint32_t& out) {
    return assign(out, cbor::read_unsigned(d, UINT32_MAX, "u32"));
}

// Reads a number that may be sent as absent. When read_absent answers false the value itself is
// still unread, so read_unsigned can take it next. The maximum must fit T, because the cast below
// would silently drop higher bits.
template <class T>
DecodeStatus read_optional(cbor::Decoder& d, std::optional<T>& out, std::uint64_t max, std::string_view width) {
    auto absent = cbor::read_absent(d);
    if (!absent) return base::Err{std::move(absent).error()};
    if (*absent) {
        out.reset();
        return base::ok;
    }
    auto v = cbor::read_unsigned(d, max, width);
    if (!v) return base::Err{std::move(v).error()};
    out = static_cast<T>(*v);
    return base::ok;
}

// "rle": a definite byte string of at most 4096 bytes, or an array of integers 0..255.
DecodeStatus read_rle(cbor::Decoder& d, WireBytes& out) {
    auto h = d.pull_past_tags();
    if (!h) return base::Err{std::move(h).error()};
    if (h->kind == cbor::HeadKind::Bytes) {
        // Both refusals are made from the head alone, before any content is taken. A length of
        // 4096 passes and 4097 does not, and an indefinite string is refused because its head
        // carries no total length.
        if (h->indefinite || h->arg > kMaxCursorRleBytes) return base::Err{cbor::invalid_type("bytes", "bytes")};
        auto bytes = d.take(h->arg);
        if (!bytes) return base::Err{std::move(bytes).error()};
        out.bytes.assign(bytes->begin(), bytes->end());
        return base::ok;
    }
    if (h->kind != cbor::HeadKind::Array) return base::Err{cbor::invalid_type(cbor::describe(*h), "bytes")};
    // The array form counts as one nesting level, entered before the first element and left after
    // the last. Error returns skip leave() because the first error ends the whole decode.
    if (auto s = d.enter(); !s) return s;
    out.bytes.clear();
    cbor::Items items(*h);
    for (;;) {
        auto more = items.next(d);
        if (!more) return base::Err{std::move(more).error()};
        if (!*more) break;
        // Each element is held to one byte, so 255 is stored and 256 fails instead of wrapping to
        // 0.
        auto b = cbor::read_unsigned(d, 255, "u8");
        if (!b) return base::Err{std::move(b).error()};
        out.bytes.push_back(static_cast<std::uint8_t>(*b));
    }
    d.leave();
    return base::ok;
}

// Reads a record message whose payload is a map by field name; there is no array form here. The
// callback fills the caller's rec through its own reference, and the mask then decides which
// missing fields are errors. With the mask 0b01 over {"reason", "code"}, a map without "code"
// passes and one without "reason" fails.
template <class Record, class ReadField>
Decoded<HostControl> read_newtype(cbor::Decoder& d, std::span<const std::string_view> fields, std::uint32_t required,
                                  Record& rec, ReadField&& read_field) {
    auto seen = read_record_map(d, fields, read_field);
    if (!seen) return base::Err{std::move(seen).error()};
    if (auto s = cbor::require_fields(*seen, required, fields); !s) return base::Err{std::move(s).error()};
    // rec is a reference, so the explicit move is what avoids copying its strings and byte data
    // into the variant. The caller's record is not to be used afterwards.
    return std::move(rec);
}

// Reads a message whose fields are all required, as a map or as an array in table order. The
// variant and count serve only the error texts: "FileList" and "2 elements" give "struct variant
// HostControl::FileList with 2 elements" for an array that is too short. The count has to be kept
// in step with the field table by hand.
template <class Msg, class ReadField>
Decoded<HostControl> read_struct(cbor::Decoder& d, std::string_view variant, std::string_view count,
                                 std::span<const std::string_view> fields, Msg& msg, ReadField&& read_field) {
    const std::string expecting = "struct variant HostControl::" + std::string(variant);
    const std::string count_text = expecting + " with " + std::string(count);
    if (auto s = read_struct_variant(d, expecting, count_text, fields, read_field); !s) {
        return base::Err{std::move(s).error()};
    }
    return std::move(msg);
}

// Reads the variant name first, since it alone tells how the rest is laid out. An unknown name
// fails in match_variant, so the switch sees only indexes 0 to 12 and its default branch stands
// for CursorPos.
Decoded<HostControl> read_message(cbor::Decoder& d) {
    auto name = cbor::read_variant_selector(d);
    if (!name) return base::Err{std::move(name).error()};
    auto index = cbor::match_variant(*name, kHostControlNames);
    if (!index) return base::Err{std::move(index).error()};
    switch (*index) {
        case 0: {
            HelloAck r;
            r.version = 0;
            // Only version and host_name are required. A missing video or features key is accepted
            // and leaves the member as the record started.
            return read_newtype(d, kHelloAckFields, 0b0011, r, [&](std::size_t i) -> DecodeStatus {
                switch (i) {
                    case 0: return read_u16(d, r.version);
                    case 1: return cbor::read_text(d, r.host_name);
                    case 2: {
                        // Video information can be explicitly absent. That has to be tested before
                        // decode_video_info, which accepts nothing but a map.
                        auto absent = cbor::read_absent(d);
                        if (!absent) return base::Err{std::move(absent).error()};
                        if (*absent) {
                            r.video.reset();
                            return base::ok;
                        }
                        auto v = decode_video_info(d);
                        if (!v) return base::Err{std::move(v).error()};
                        r.video = *v;
                        return base::ok;
                    }
                    default: return read_u32(d, r.features);
                }
            });
        }
        case 1: {
            Denied r;
            // The code is optional: a refusal carrying only a reason decodes, and code keeps the
            // value the record starts with.
            return read_newtype(d, kDeniedFields, 0b01, r, [&](std::size_t i) -> DecodeStatus {
                if (i == 0) return cbor::read_text(d, r.reason);
                return read_u16(d, r.code);
            });
        }
        case 2: {
            VideoStart m;
            // The table has a single field, so the callback ignores its index.
            return read_struct(d, "VideoStart", "1 element", kInfoFields, m, [&](std::size_t) -> DecodeStatus {
                auto v = decode_video_info(d);
                if (!v) return base::Err{std::move(v).error()};
                m.info = *v;
                return base::ok;
            });
        }
        // This message has no fields, so nothing is read after the selector. It matches the bare
        // name that write_host_control_item produces.
        case 3: return HostControl{VideoStop{}};
        case 4: {
            FileList m;
            return read_struct(d, "FileList", "2 elements", kListFields, m, [&](std::size_t i) -> DecodeStatus {
                if (i == 0) return cbor::read_text(d, m.path);
                // Any index other than 0 can only be 1 here, as the callback gets positions in the
                // two-name table. The listing is moved, since it may hold many entries.
                auto e = decode_file_entries(d);
                if (!e) return base::Err{std::move(e).error()};
                m.entries = std::move(*e);
                return base::ok;
            });
        }
        case 5: {
            FileDataHeader m;
            return read_struct(d, "FileDataHeader", "3 elements", kHeaderFields, m, [&](std::size_t i) -> DecodeStatus {
                if (i == 0) return read_u32(d, m.id);
                if (i == 1) return assign(m.size, cbor::read_unsigned(d, UINT64_MAX, ""));
                return cbor::read_text(d, m.sha256);
            });
        }
        case 6: {
            FilePutAccept m;
            return read_struct(d, "FilePutAccept", "2 elements", kAcceptFields, m, [&](std::size_t i) -> DecodeStatus {
                if (i == 0) return read_u32(d, m.id);
                return assign(m.accepted, cbor::read_bool(d));
            });
        }
        case 7: {
            FileError m;
            return read_struct(d, "FileError", "2 elements", kErrorFields, m, [&](std::size_t i) -> DecodeStatus {
                if (i == 0) return read_u32(d, m.id);
                return cbor::read_text(d, m.message);
            });
        }
        case 8: {
            Bye m;
            return read_struct(d, "Bye", "1 element", kReasonFields, m,
                               [&](std::size_t) { return cbor::read_text(d, m.reason); });
        }
        case 9: {
            InputStatus m;
            return read_struct(d, "InputStatus", "2 elements", kStatusFields, m, [&](std::size_t i) -> DecodeStatus {
                if (i == 0) return assign(m.ok, cbor::read_bool(d));
                return cbor::read_text(d, m.reason);
            });
        }
        case 10: {
            VideoStats r;
            // The empty mask makes every statistic optional, so even an empty map decodes and
            // members without a key keep their starting values.
            return read_newtype(d, kStatsFields, 0, r, [&](std::size_t i) -> DecodeStatus {
                switch (i) {
                    case 0: return cbor::read_text(d, r.encoder);
                    case 1: return assign(r.hardware, cbor::read_bool(d));
                    case 2: return read_u16(d, r.fps);
                    case 3: return read_u32(d, r.kbps);
                    case 4: return read_u32(d, r.encode_us);
                    case 5: return read_u32(d, r.rtt_us);
                    // The last three fields also accept an explicit absent value, which clears
                    // them. The fields before them may be left out but must hold a real value when
                    // present.
                    case 6: return read_optional(d, r.capture_fps, UINT16_MAX, "u16");
                    case 7: return read_optional(d, r.skipped, UINT32_MAX, "u32");
                    default: return read_optional(d, r.loss_permille, UINT16_MAX, "u16");
                }
            });
        }
        case 11: {
            CursorShape r;
            // Bits 0 to 5 are required and bit 6, scale_pct, may be missing. The image data goes
            // through read_rle, which takes a byte string or an array of integers.
            return read_newtype(d, kShapeFields, 0b0111111, r, [&](std::size_t i) -> DecodeStatus {
                switch (i) {
                    case 0: return read_u32(d, r.id);
                    case 1: return read_u16(d, r.width);
                    case 2: return read_u16(d, r.height);
                    case 3: return read_u16(d, r.hot_x);
                    case 4: return read_u16(d, r.hot_y);
                    case 5: return read_rle(d, r.rle);
                    default: return read_u16(d, r.scale_pct);
                }
            });
        }
        default: {
            CursorPos r;
            // All four fields are required, including shape when the cursor is not visible.
            return read_newtype(d, kPosFields, 0b1111, r, [&](std::size_t i) -> DecodeStatus {
                switch (i) {
                    case 0: return assign(r.x, cbor::read_float(d));
                    case 1: return assign(r.y, cbor::read_float(d));
                    case 2: return assign(r.visible, cbor::read_bool(d));
                    default: return read_u32(d, r.shape);
                }
            });
        }
    }
}

// Opens {name: {...}} and leaves the inner map for the caller to fill. The caller must then write
// exactly the announced number of key and value pairs, because the reader relies on that count to
// find the end. A FileError with id 7 becomes {"FileError": {"id": 7, "message": "..."}}.
void write_struct_head(cbor::Writer& w, std::string_view name, std::uint64_t fields) {
    w.map(1);
    w.text(name);
    w.map(fields);
}

}  // namespace

cbor::Dialect host_payload_dialect() noexcept { return cbor::Dialect{"a string", false}; }

// Serves both the optional video field of HelloAck and the info field of VideoStart. All three
// fields are required, and fps is limited to 255 although width and height may use the full 32
// bits.
Decoded<VideoInfo> decode_video_info(cbor::Decoder& d) {
    VideoInfo v;
    auto seen = read_record_map(d, kVideoInfoFields, [&](std::size_t i) -> DecodeStatus {
        if (i == 0) return read_u32(d, v.width);
        if (i == 1) return read_u32(d, v.height);
        return assign(v.fps, cbor::read_unsigned(d, 255, "u8"));
    });
    if (!seen) return base::Err{std::move(seen).error()};
    if (auto s = cbor::require_fields(*seen, 0b111, kVideoInfoFields); !s) return base::Err{std::move(s).error()};
    return v;
}

Decoded<std::vector<FileEntry>> decode_file_entries(cbor::Decoder& d) {
    auto h = d.pull_past_tags();
    if (!h) return base::Err{std::move(h).error()};
    std::vector<FileEntry> entries;
    // An empty byte string counts as a listing without entries. A non-empty one is refused as if
    // its bytes were list elements, naming the first: a leading byte of 5 is reported as integer
    // `5` where a struct FileEntry was expected.
    if (h->kind == cbor::HeadKind::Bytes) {
        auto bytes = cbor::read_string_content(d, *h);
        if (!bytes) return base::Err{std::move(bytes).error()};
        if (!bytes->empty()) {
            return base::Err{cbor::invalid_type("integer `" + std::to_string((*bytes)[0]) + "`", "struct FileEntry")};
        }
        return entries;
    }
    if (h->kind != cbor::HeadKind::Array) return base::Err{cbor::invalid_type(cbor::describe(*h), "array")};
    // The list takes one nesting level here, and each entry's map takes a further one inside
    // read_record_map.
    if (auto s = d.enter(); !s) return base::Err{std::move(s).error()};
    // The announced count comes from the sender and is not backed by data yet, so it only serves
    // as a capped hint. A head announcing a million entries reserves room for 18724, and the
    // vector grows past that only as entries really arrive. An indefinite array announces no
    // count, so nothing is reserved.
    if (!h->indefinite) entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(h->arg, kMaxReservedEntries)));
    cbor::Items items(*h);
    for (;;) {
        auto more = items.next(d);
        if (!more) return base::Err{std::move(more).error()};
        if (!*more) break;
        // A fresh entry for each round keeps an optional modified value from carrying over into
        // the next entry.
        FileEntry e;
        auto seen = read_record_map(d, kEntryFields, [&](std::size_t i) -> DecodeStatus {
            switch (i) {
                case 0: return cbor::read_text(d, e.name);
                case 1: return assign(e.is_dir, cbor::read_bool(d));
                case 2: return assign(e.size, cbor::read_unsigned(d, UINT64_MAX, ""));
                default: {
                    // The modification value may be missing, absent or a signed number, so
                    // negative values are accepted over the full 64-bit range.
                    auto absent = cbor::read_absent(d);
                    if (!absent) return base::Err{std::move(absent).error()};
                    if (*absent) {
                        e.modified.reset();
                        return base::ok;
                    }
                    auto v = cbor::read_signed(d, INT64_MIN, INT64_MAX, "");
                    if (!v) return base::Err{std::move(v).error()};
                    e.modified = *v;
                    return base::ok;
                }
            }
        });
        if (!seen) return base::Err{std::move(seen).error()};
        // Name, is_dir and size are required and modified is not. An entry that fails here fails
        // the whole listing, so no partial list is returned.
        if (auto s = cbor::require_fields(*seen, 0b0111, kEntryFields); !s) return base::Err{std::move(s).error()};
        entries.push_back(std::move(e));
    }
    d.leave();
    return entries;
}

// Every failure below, whether a malformed item, an unknown name or a missing field, arrives here
// as one decoder error and is turned into the transport error callers handle.
base::Result<HostControl, TransportError> decode_host_control(std::span<const std::uint8_t> payload) {
    cbor::Decoder d(payload, host_payload_dialect());
    auto m = read_message(d);
    if (!m) return base::Err{cbor_decode_error(m.error())};
    return std::move(*m);
}

// Writes one item in the form read_message accepts. Record messages leave their field map to their
// own writers, while the others are written here as maps with keys spelled as in the field tables.
// The array form is accepted when reading but not produced for these messages.
void write_host_control_item(cbor::Writer& w, const HostControl& message) {
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            // Without fields the message is just its name as a text, not a one-key map.
            if constexpr (std::is_same_v<T, VideoStop>) {
                w.text("VideoStop");
            } else if constexpr (std::is_same_v<T, HelloAck>) {
                w.map(1);
                w.text("HelloAck");
                write_hello_ack(w, m);
            } else if constexpr (std::is_same_v<T, Denied>) {
                w.map(1);
                w.text("Denied");
                write_denied(w, m);
            } else if constexpr (std::is_same_v<T, VideoStats>) {
                w.map(1);
                w.text("VideoStats");
                write_video_stats(w, m);
            } else if constexpr (std::is_same_v<T, CursorShape>) {
                w.map(1);
                w.text("CursorShape");
                write_cursor_shape(w, m);
            } else if constexpr (std::is_same_v<T, CursorPos>) {
                w.map(1);
                w.text("CursorPos");
                write_cursor_pos(w, m);
            } else if constexpr (std::is_same_v<T, VideoStart>) {
                write_struct_head(w, "VideoStart", 1);
                w.text("info");
                encode_video_info(m.info, w);
            } else if constexpr (std::is_same_v<T, FileList>) {
                write_struct_head(w, "FileList", 2);
                w.text("path");
                w.text(m.path);
                w.text("entries");
                // The array head states the number of entries, so the loop must write every one of
                // them and nothing else.
                w.array(m.entries.size());
                for (const auto& e : m.entries) write_file_entry_cbor(w, e);
            } else if constexpr (std::is_same_v<T, FileDataHeader>) {
                write_struct_head(w, "FileDataHeader", 3);
                w.text("id");
                w.uint(m.id);
                w.text("size");
                w.uint(m.size);
                w.text("sha256");
                w.text(m.sha256);
            } else if constexpr (std::is_same_v<T, FilePutAccept>) {
                write_struct_head(w, "FilePutAccept", 2);
                w.text("id");
                w.uint(m.id);
                w.text("accepted");
                w.boolean(m.accepted);
            } else if constexpr (std::is_same_v<T, FileError>) {
                write_struct_head(w, "FileError", 2);
                w.text("id");
                w.uint(m.id);
                w.text("message");
                w.text(m.message);
            } else if constexpr (std::is_same_v<T, Bye>) {
                write_struct_head(w, "Bye", 1);
                w.text("reason");
                w.text(m.reason);
            } else {
                // The last branch takes whatever type is left. The assertion stops the build if an
                // alternative is added to HostControl without a branch of its own, instead of
                // writing it as an InputStatus.
                static_assert(std::is_same_v<T, InputStatus>);
                write_struct_head(w, "InputStatus", 2);
                w.text("ok");
                w.boolean(m.ok);
                w.text("reason");
                w.text(m.reason);
            }
        },
        message);
}

// build_frame runs the lambda before it returns, so capturing the message by reference is enough.
// The size is known only after encoding, so an oversized message is encoded in full and then
// refused.
base::Result<Frame, TransportError> encode_host_control(const HostControl& message) {
    return build_frame(kControlMaxPayload, [&](cbor::Writer& w) { write_host_control_item(w, message); });
}

// Record messages show their name twice, once for the variant and once for the record, as in
// Denied(Denied { .. }). The others are written field by field through Struct.
void append_debug(std::string& out, const HostControl& message) {
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            auto newtype = [&](std::string_view name, const auto& rec) {
                out += name;
                out += '(';
                // This relies on each record type having its own append_debug overload.
                // HostControl converts implicitly from its alternatives, so without one the call
                // would wrap the record again and recurse without end.
                append_debug(out, rec);
                out += ')';
            };
            if constexpr (std::is_same_v<T, VideoStop>) {
                out += "VideoStop";
            } else if constexpr (std::is_same_v<T, HelloAck>) {
                newtype("HelloAck", m);
            } else if constexpr (std::is_same_v<T, Denied>) {
                newtype("Denied", m);
            } else if constexpr (std::is_same_v<T, VideoStats>) {
                newtype("VideoStats", m);
            } else if constexpr (std::is_same_v<T, CursorShape>) {
                newtype("CursorShape", m);
            } else if constexpr (std::is_same_v<T, CursorPos>) {
                newtype("CursorPos", m);
            } else if constexpr (std::is_same_v<T, VideoStart>) {
                wire::Struct s(out, "VideoStart");
                // field() writes the separator and label and returns the output string. It runs as
                // an argument, before append_debug starts, so the label lands ahead of the value.
                append_debug(s.field("info"), m.info);
                s.finish();
            } else if constexpr (std::is_same_v<T, FileList>) {
                wire::Struct s(out, "FileList");
                wire::text(s.field("path"), m.path);
                // This is the same string as out, so the brackets and entries follow the label
                // directly. finish() has to wait until the closing bracket is written.
                std::string& o = s.field("entries");
                o += '[';
                for (std::size_t i = 0; i < m.entries.size(); ++i) {
                    // The separator goes before each entry but the first, so an empty listing
                    // prints as entries: [].
                    if (i) o += ", ";
                    append_debug(o, m.entries[i]);
                }
                o += ']';
                s.finish();
            } else if constexpr (std::is_same_v<T, FileDataHeader>) {
                wire::Struct s(out, "FileDataHeader");
                // The widening is needed to compile: a 32-bit id converts equally well to both
                // overloads of number, which makes the call ambiguous. The size below is already
                // 64 bits wide.
                wire::number(s.field("id"), std::uint64_t{m.id});
                wire::number(s.field("size"), m.size);
                wire::text(s.field("sha256"), m.sha256);
                s.finish();
            } else if constexpr (std::is_same_v<T, FilePutAccept>) {
                wire::Struct s(out, "FilePutAccept");
                wire::number(s.field("id"), std::uint64_t{m.id});
                wire::boolean(s.field("accepted"), m.accepted);
                s.finish();
            } else if constexpr (std::is_same_v<T, FileError>) {
                wire::Struct s(out, "FileError");
                wire::number(s.field("id"), std::uint64_t{m.id});
                wire::text(s.field("message"), m.message);
                s.finish();
            } else if constexpr (std::is_same_v<T, Bye>) {
                wire::Struct s(out, "Bye");
                wire::text(s.field("reason"), m.reason);
                s.finish();
            } else {
                wire::Struct s(out, "InputStatus");
                wire::boolean(s.field("ok"), m.ok);
                wire::text(s.field("reason"), m.reason);
                s.finish();
            }
        },
        message);
}

std::string debug_text(const HostControl& message) {
    std::string s;
    append_debug(s, message);
    return s;
}

}  // namespace ryn::wire
