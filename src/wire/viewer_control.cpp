/*
 * Turns viewer messages into CBOR inside length-prefixed frames, reads them back from frame
 * payloads, and prints them for debugging. On the way in, the variant name picks an index in a
 * name table, the index picks a reader, and that reader fills a fresh message by field position.
 * On the way out, one visitor writes the same names and keys as literals, so tables, readers and
 * writer have to change together. The access code of a Hello takes its own path throughout: a
 * wiping buffer when read, a frame reserved in advance when written, and a placeholder when
 * printed.
 */
#include "wire/viewer_control.hpp"

#include <algorithm>
#include <array>

#include "wire/debug_text.hpp"
#include "wire/decode_rules.hpp"
#include "base/wipe.hpp"

namespace ryn::wire {
namespace {

// A name's position here is the case number in read_message and matches the order of the
// alternatives in ViewerControl, so a new name must keep all three aligned.
constexpr std::array<std::string_view, 8> kViewerControlNames = {
    "Hello", "InputBatch", "FileListReq", "FileGet", "FilePutOffer", "FileCancel", "Bye", "RequestKeyframe",
};
// The position of a key is the index handed to the field callbacks; for Hello it is also the bit
// number in the mask of required fields. Reordering a table means changing the matching reader.
constexpr std::array<std::string_view, 4> kHelloFields = {"version", "viewer_name", "pin", "features"};
constexpr std::array<std::string_view, 1> kPathFields = {"path"};
constexpr std::array<std::string_view, 2> kGetFields = {"id", "path"};
constexpr std::array<std::string_view, 3> kOfferFields = {"id", "name", "size"};
constexpr std::array<std::string_view, 1> kIdFields = {"id"};
constexpr std::array<std::string_view, 1> kReasonFields = {"reason"};

// A declared count reserves room for at most 1 MiB of decoded elements.
constexpr std::size_t kMaxReservedBytes = 1024 * 1024;

// A value marked absent clears the target and counts as success. Text is collected in a local
// first, so a failed read leaves the target as it was.
cbor::DecodeStatus read_optional_text(cbor::Decoder& d, std::optional<std::string>& out) {
    auto absent = cbor::read_absent(d);
    if (!absent) return base::Err{std::move(absent).error()};
    if (*absent) {
        out.reset();
        return base::ok;
    }
    std::string s;
    auto r = cbor::read_text(d, s);
    if (!r) return r;
    out = std::move(s);
    return base::ok;
}

// The access code goes straight into a wiping buffer with room for everything that is left of the
// input (a text can never be longer), so appending chunks never reallocates and leaves no stray
// copy of the code behind; the buffer is cut to length by one more wiping copy.
cbor::DecodeStatus read_access_code(cbor::Decoder& d, std::optional<base::SecretBytes>& out) {
    auto absent = cbor::read_absent(d);
    if (!absent) return base::Err{std::move(absent).error()};
    if (*absent) {
        out.reset();
        return base::ok;
    }
    // With 40 bytes of input and the decoder at 10, this makes room for 30. The min keeps the
    // subtraction from wrapping to a huge size should the position ever lie past the end.
    base::SecretBytes room(d.input_size() - std::min(d.position(), d.input_size()));
    std::size_t used = 0;
    auto r = cbor::read_text_chunks(d, [&](std::span<const std::uint8_t> chunk) -> cbor::DecodeStatus {
        // Since used never exceeds the size of the room, the subtraction cannot wrap, and a chunk
        // that would not fit becomes a decode error instead of a write past the buffer.
        if (chunk.size() > room.size() - used) return base::Err{cbor::DecodeError::malformed(d.position())};
        std::copy(chunk.begin(), chunk.end(), room.data() + used);
        used += chunk.size();
        return base::ok;
    });
    if (!r) return r;
    // Only the bytes filled so far are passed on, so the code's length is that of the text and not
    // of the oversized room. The target is set only after every chunk was read.
    out.emplace(room.span().first(used));
    return base::ok;
}

// Gives a view and makes no copy of the secret, so the result is usable only while the buffer
// lives unchanged.
std::string_view as_text(const base::SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

cbor::Decoded<ViewerControl> read_hello(cbor::Decoder& d) {
    Hello hello;
    // Clears the default PROTOCOL_VERSION, so this side's own version can never pass for one the
    // sender stated.
    hello.version = 0;
    auto seen = read_record_map(d, kHelloFields, [&](std::size_t i) -> cbor::DecodeStatus {
        switch (i) {
            case 0: return assign(hello.version, cbor::read_unsigned(d, UINT16_MAX, "u16"));
            case 1: return read_optional_text(d, hello.viewer_name);
            case 2: return read_access_code(d, hello.pin);
            default: return assign(hello.features, cbor::read_unsigned(d, UINT32_MAX, "u32"));
        }
    });
    // Bit 0 stands for the first key, so the mask makes only the version required. A missing
    // viewer_name or pin stays empty and missing features stay 0, which fits the writer leaving
    // out features when they are 0.
    cbor::DecodeStatus st = seen ? cbor::require_fields(*seen, 0b0001, kHelloFields)
                                 : cbor::DecodeStatus(base::Err{std::move(seen).error()});
    if (!st) return base::Err{std::move(st).error()};
    return hello;
}

// Accepts an array of events, of declared or open length, and as a special case an empty byte
// string, which gives an empty batch.
cbor::Decoded<ViewerControl> read_input_batch(cbor::Decoder& d) {
    auto h = d.pull_past_tags();
    if (!h) return base::Err{std::move(h).error()};
    InputBatch batch;
    if (h->kind == cbor::HeadKind::Bytes) {
        auto bytes = cbor::read_string_content(d, *h);
        if (!bytes) return base::Err{std::move(bytes).error()};
        if (!bytes->empty()) {
            // A byte string is treated as a sequence of integers, and an integer is no InputEvent,
            // so the first byte is named in the error: content 07 09 reports integer `7`.
            return base::Err{cbor::invalid_type("integer `" + std::to_string((*bytes)[0]) + "`", "enum InputEvent")};
        }
        return batch;
    }
    if (h->kind != cbor::HeadKind::Array) return base::Err{cbor::invalid_type(cbor::describe(*h), "array")};
    // Pairs with the leave after the loop. The error returns in between skip it, which is fine
    // because a failure abandons the whole message and its decoder.
    if (auto s = d.enter(); !s) return base::Err{std::move(s).error()};
    if (!h->indefinite) {
        // The count is only the sender's claim, so it is capped before memory is set aside: if an
        // InputEvent took 32 bytes, a claim of a billion would reserve 32768. A longer array still
        // decodes, as the vector grows while real elements arrive. The cap is applied in 64 bits,
        // before the cast to size_t.
        batch.events.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(h->arg, kMaxReservedBytes / sizeof(InputEvent))));
    }
    cbor::Items items(*h);
    // Items tells when the array ends for both length forms, so the loop needs no count of its
    // own. One bad event fails the whole batch and the events read before it are dropped.
    for (;;) {
        auto more = items.next(d);
        if (!more) return base::Err{std::move(more).error()};
        if (!*more) break;
        auto ev = decode_input_event(d);
        if (!ev) return base::Err{std::move(ev).error()};
        batch.events.push_back(std::move(*ev));
    }
    d.leave();
    return batch;
}

// Shared by the variants whose content is a plain record. The callback writes into the same object
// that is passed as msg, so msg is taken by reference and moved into the result only once all
// fields were read. The two texts serve the decoder's error messages.
template <class Msg, class ReadField>
cbor::Decoded<ViewerControl> read_struct(cbor::Decoder& d, std::string_view expecting, std::string_view count_text,
                                         std::span<const std::string_view> fields, Msg& msg, ReadField&& read_field) {
    if (auto s = read_struct_variant(d, expecting, count_text, fields, read_field); !s) {
        return base::Err{std::move(s).error()};
    }
    return std::move(msg);
}

// Reads the variant name first and its content second; an unknown name fails before any content is
// read.
cbor::Decoded<ViewerControl> read_message(cbor::Decoder& d) {
    auto name = cbor::read_variant_selector(d);
    if (!name) return base::Err{std::move(name).error()};
    auto index = cbor::match_variant(*name, kViewerControlNames);
    if (!index) return base::Err{std::move(index).error()};
    switch (*index) {
        case 0: return read_hello(d);
        case 1: return read_input_batch(d);
        case 2: {
            FileListReq m;
            return read_struct(d, "struct variant ViewerControl::FileListReq",
                               "struct variant ViewerControl::FileListReq with 1 element", kPathFields, m,
                               [&](std::size_t) { return cbor::read_text(d, m.path); });
        }
        case 3: {
            FileGet m;
            return read_struct(d, "struct variant ViewerControl::FileGet",
                               "struct variant ViewerControl::FileGet with 2 elements", kGetFields, m,
                               [&](std::size_t i) -> cbor::DecodeStatus {
                                   // The limit is that of the target's type, so a larger id is a
                                   // decode error and is never cut down to 32 bits.
                                   if (i == 0) return assign(m.id, cbor::read_unsigned(d, UINT32_MAX, "u32"));
                                   return cbor::read_text(d, m.path);
                               });
        }
        case 4: {
            FilePutOffer m;
            return read_struct(d, "struct variant ViewerControl::FilePutOffer",
                               "struct variant ViewerControl::FilePutOffer with 3 elements", kOfferFields, m,
                               [&](std::size_t i) -> cbor::DecodeStatus {
                                   if (i == 0) return assign(m.id, cbor::read_unsigned(d, UINT32_MAX, "u32"));
                                   if (i == 1) return cbor::read_text(d, m.name);
                                   // Unlike the id, the size may use the full 64-bit range.
                                   // Nothing here judges whether such a file is acceptable; that
                                   // is left to the user of the message.
                                   return assign(m.size, cbor::read_unsigned(d, UINT64_MAX, ""));
                               });
        }
        case 5: {
            FileCancel m;
            return read_struct(d, "struct variant ViewerControl::FileCancel",
                               "struct variant ViewerControl::FileCancel with 1 element", kIdFields, m,
                               [&](std::size_t) { return assign(m.id, cbor::read_unsigned(d, UINT32_MAX, "u32")); });
        }
        case 6: {
            Bye m;
            return read_struct(d, "struct variant ViewerControl::Bye", "struct variant ViewerControl::Bye with 1 element",
                               kReasonFields, m, [&](std::size_t) { return cbor::read_text(d, m.reason); });
        }
        // Index 7, RequestKeyframe, is written as a bare name, so there is no content to read.
        default: return ViewerControl{RequestKeyframe{}};
    }
}

}  // namespace

void write_viewer_control(cbor::Writer& w, const ViewerControl& message) {
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            // The one message without content goes out as a plain text item. Every other message
            // is a map with a single entry, from the name to its content.
            if constexpr (std::is_same_v<T, RequestKeyframe>) {
                w.text("RequestKeyframe");
                return;
            } else {
                w.map(1);
                if constexpr (std::is_same_v<T, Hello>) {
                    w.text("Hello");
                    // The count must equal the entries written below: version, viewer_name and pin
                    // are there every time, features only when not 0. A wrong count would make the
                    // reader take the following bytes for part of this map, or stop too early.
                    w.map(m.features != 0 ? 4 : 3);
                    w.text("version");
                    w.uint(m.version);
                    write_optional_text_field(w, "viewer_name", m.viewer_name);
                    w.text("pin");
                    if (m.pin) {
                        w.text(as_text(*m.pin));
                    } else {
                        // An absent code is sent as null and its key is kept, so the entry count
                        // above holds either way.
                        w.null();
                    }
                    if (m.features != 0) {
                        w.text("features");
                        w.uint(m.features);
                    }
                } else if constexpr (std::is_same_v<T, InputBatch>) {
                    w.text("InputBatch");
                    w.array(m.events.size());
                    for (const auto& ev : m.events) write_input_event(w, ev);
                } else if constexpr (std::is_same_v<T, FileListReq>) {
                    w.text("FileListReq");
                    w.map(1);
                    w.text("path");
                    w.text(m.path);
                } else if constexpr (std::is_same_v<T, FileGet>) {
                    w.text("FileGet");
                    w.map(2);
                    w.text("id");
                    w.uint(m.id);
                    w.text("path");
                    w.text(m.path);
                } else if constexpr (std::is_same_v<T, FilePutOffer>) {
                    w.text("FilePutOffer");
                    w.map(3);
                    w.text("id");
                    w.uint(m.id);
                    w.text("name");
                    w.text(m.name);
                    w.text("size");
                    w.uint(m.size);
                } else if constexpr (std::is_same_v<T, FileCancel>) {
                    w.text("FileCancel");
                    w.map(1);
                    w.text("id");
                    w.uint(m.id);
                } else {
                    // Stops the build when a new alternative is added to ViewerControl without a
                    // branch here, which would otherwise be written as a Bye.
                    static_assert(std::is_same_v<T, Bye>);
                    w.text("Bye");
                    w.map(1);
                    w.text("reason");
                    w.text(m.reason);
                }
            }
        },
        message);
}

base::Result<Frame, TransportError> encode_viewer_control(const ViewerControl& message, std::uint32_t maximum) {
    const auto* hello = std::get_if<Hello>(&message);
    // Only a Hello can carry the access code, so the other messages use the common frame builder,
    // whose buffer needs no special care.
    if (!hello) return build_frame(maximum, [&](cbor::Writer& w) { write_viewer_control(w, message); });
    // Room for the length, the keys, the heads and the numbers of a Hello, and for its two texts.
    constexpr std::size_t kFixedRoom = 128;
    Frame frame;
    // Must come before the resize and the writing: growing the vector later would free an old
    // block with the code still in it. A 10-byte name and a 6-byte code reserve 144 bytes. A field
    // added to Hello has to fit into the fixed part or be counted here.
    frame.reserve(kFixedRoom + (hello->viewer_name ? hello->viewer_name->size() : 0) +
                  (hello->pin ? hello->pin->size() : 0));
    // Holds the place of the length prefix, which can be filled in only when the payload has been
    // written.
    frame.resize(4);
    cbor::Writer w(frame);
    write_viewer_control(w, message);
    // The prefix is not counted, neither in the limit check nor in the length sent.
    const std::size_t length = frame.size() - 4;
    if (length > maximum) {
        // The refused frame already holds the code, and freeing the vector would not clear it.
        base::wipe(frame.data(), frame.size());
        return base::Err{message_too_large(length)};
    }
    // Most significant byte first: a length of 300 is stored as 00 00 01 2C.
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    return frame;
}

// Takes the payload without its 4-byte length prefix. Failures from all the readers above arrive
// here as decoder errors and are turned into the transport's error type once.
base::Result<ViewerControl, TransportError> decode_viewer_control(std::span<const std::uint8_t> payload) {
    cbor::Decoder d(payload);
    auto m = read_message(d);
    if (!m) return base::Err{cbor_decode_error(m.error())};
    return std::move(*m);
}

void append_debug(std::string& out, const Hello& hello) {
    wire::Struct s(out, "Hello");
    wire::number(s.field("version"), std::uint64_t{hello.version});
    wire::optional(s.field("viewer_name"), hello.viewer_name,
                    [](std::string& o, const std::string& v) { wire::text(o, v); });
    // The callback ignores its value, so neither the code nor its length shows; the text tells
    // only whether a code was present.
    wire::optional(s.field("pin"), hello.pin, [](std::string& o, const base::SecretBytes&) { o += "<redacted>"; });
    wire::number(s.field("features"), std::uint64_t{hello.features});
    s.finish();
}

void append_debug(std::string& out, const ViewerControl& message) {
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Hello>) {
                // The variant's name is wrapped around the struct's own text, so the output starts
                // with Hello twice. The record variants below print their name once.
                out += "Hello(";
                append_debug(out, m);
                out += ')';
            } else if constexpr (std::is_same_v<T, InputBatch>) {
                out += "InputBatch([";
                for (std::size_t i = 0; i < m.events.size(); ++i) {
                    // The separator goes before every event but the first, so two events give
                    // InputBatch([a, b]) and an empty batch gives InputBatch([]).
                    if (i) out += ", ";
                    append_debug(out, m.events[i]);
                }
                out += "])";
            } else if constexpr (std::is_same_v<T, FileListReq>) {
                wire::Struct s(out, "FileListReq");
                wire::text(s.field("path"), m.path);
                s.finish();
            } else if constexpr (std::is_same_v<T, FileGet>) {
                wire::Struct s(out, "FileGet");
                wire::number(s.field("id"), std::uint64_t{m.id});
                wire::text(s.field("path"), m.path);
                s.finish();
            } else if constexpr (std::is_same_v<T, FilePutOffer>) {
                wire::Struct s(out, "FilePutOffer");
                wire::number(s.field("id"), std::uint64_t{m.id});
                wire::text(s.field("name"), m.name);
                wire::number(s.field("size"), m.size);
                s.finish();
            } else if constexpr (std::is_same_v<T, FileCancel>) {
                wire::Struct s(out, "FileCancel");
                wire::number(s.field("id"), std::uint64_t{m.id});
                s.finish();
            } else if constexpr (std::is_same_v<T, Bye>) {
                wire::Struct s(out, "Bye");
                wire::text(s.field("reason"), m.reason);
                s.finish();
            } else {
                // This branch takes whatever the ones above did not, which is RequestKeyframe
                // alone; a new alternative needs its own branch before it.
                out += "RequestKeyframe";
            }
        },
        message);
}

std::string debug_text(const ViewerControl& message) {
    std::string s;
    append_debug(s, message);
    return s;
}

}  // namespace ryn::wire
