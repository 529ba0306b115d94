/*
 * Writes the session records as CBOR maps and appends them to debug texts. A record writer states
 * its entry count first and then emits keys and values in a fixed order, so count and entries have
 * to change together. Absent values take one of two forms: null under their key, which keeps the
 * count fixed, or no entry at all, which lowers it. The debug functions visit every field, even
 * those the wire form leaves out.
 */
#include "wire/records.hpp"

#include "wire/debug_text.hpp"

namespace ryn::wire {

// Emits one complete map, which is why write_hello_ack can also use it as the value of its "video"
// key.
void encode_video_info(const VideoInfo& info, cbor::Writer& w) {
    w.map(3);
    w.text("width");
    w.uint(info.width);
    w.text("height");
    w.uint(info.height);
    w.text("fps");
    w.uint(info.fps);
}

void write_file_entry_cbor(cbor::Writer& w, const FileEntry& e) {
    w.map(4);
    w.text("name");
    w.text(e.name);
    w.text("is_dir");
    w.boolean(e.is_dir);
    w.text("size");
    w.uint(e.size);
    w.text("modified");
    // The key is already written, so something has to follow it to keep the map at four entries.
    // Null keeps "no time" apart from 0, which is a real time, and the signed form leaves room for
    // times before 1970.
    if (e.modified) {
        w.sint(*e.modified);
    } else {
        w.null();
    }
}

// Adds one entry to a map whose header the caller has already written, and counts as one there
// whether or not the value is present. An empty string is still written as text, not as null.
void write_optional_text_field(cbor::Writer& w, std::string_view key, const std::optional<std::string>& value) {
    w.text(key);
    if (value) {
        w.text(*value);
    } else {
        w.null();
    }
}

void write_hello_ack(cbor::Writer& w, const HelloAck& r) {
    // This test and the one before the last field must stay the same: features 1 gives four
    // entries, features 0 gives three. If they differed, the header would promise more or fewer
    // entries than follow.
    w.map(r.features != 0 ? 4 : 3);
    w.text("version");
    w.uint(r.version);
    w.text("host_name");
    w.text(r.host_name);
    w.text("video");
    if (r.video) {
        encode_video_info(*r.video, w);
    } else {
        w.null();
    }
    if (r.features != 0) {
        w.text("features");
        w.uint(r.features);
    }
}

void write_denied(cbor::Writer& w, const Denied& r) {
    w.map(2);
    w.text("reason");
    w.text(r.reason);
    w.text("code");
    w.uint(r.code);
}

void write_video_stats(cbor::Writer& w, const VideoStats& r) {
    // Six fixed entries plus one for each optional that is set: with capture_fps and loss_permille
    // set and skipped absent, the header says 8. Presence is what counts, so a skipped value of 0
    // is still written.
    w.map(6 + (r.capture_fps ? 1 : 0) + (r.skipped ? 1 : 0) + (r.loss_permille ? 1 : 0));
    w.text("encoder");
    w.text(r.encoder);
    w.text("hardware");
    w.boolean(r.hardware);
    w.text("fps");
    w.uint(r.fps);
    w.text("kbps");
    w.uint(r.kbps);
    w.text("encode_us");
    w.uint(r.encode_us);
    w.text("rtt_us");
    w.uint(r.rtt_us);
    if (r.capture_fps) {
        w.text("capture_fps");
        w.uint(*r.capture_fps);
    }
    if (r.skipped) {
        w.text("skipped");
        w.uint(*r.skipped);
    }
    if (r.loss_permille) {
        w.text("loss_permille");
        w.uint(*r.loss_permille);
    }
}

void write_cursor_shape(cbor::Writer& w, const CursorShape& r) {
    // One flag steers both the header and the last field, so they cannot disagree. 150 gives seven
    // entries; 0 and 100 give the same six, although operator== tells such records apart.
    const bool scale = r.scale_pct != 0 && r.scale_pct != 100;
    w.map(scale ? 7 : 6);
    w.text("id");
    w.uint(r.id);
    w.text("width");
    w.uint(r.width);
    w.text("height");
    w.uint(r.height);
    w.text("hot_x");
    w.uint(r.hot_x);
    w.text("hot_y");
    w.uint(r.hot_y);
    w.text("rle");
    w.bytes(r.rle.bytes);
    if (scale) {
        w.text("scale_pct");
        w.uint(r.scale_pct);
    }
}

void write_cursor_pos(cbor::Writer& w, const CursorPos& r) {
    w.map(4);
    w.text("x");
    w.float64(static_cast<double>(r.x));  // exact widening: never more than single precision
    w.text("y");
    w.float64(static_cast<double>(r.y));
    w.text("visible");
    w.boolean(r.visible);
    w.text("shape");
    w.uint(r.shape);
}

void append_debug(std::string& out, const WireBytes& r) {
    out += "WireBytes([";
    for (std::size_t i = 0; i < r.bytes.size(); ++i) {
        // The separator goes before every element but the first: bytes 1 and 255 give
        // "WireBytes([1, 255])" and an empty sequence gives "WireBytes([])". Nothing is cut, so
        // the text grows with the data.
        if (i) out += ", ";
        out += std::to_string(r.bytes[i]);
    }
    out += "])";
}

void append_debug(std::string& out, const VideoInfo& r) {
    wire::Struct s(out, "VideoInfo");
    wire::number(s.field("width"), std::uint64_t{r.width});
    wire::number(s.field("height"), std::uint64_t{r.height});
    wire::number(s.field("fps"), std::uint64_t{r.fps});
    s.finish();
}

void append_debug(std::string& out, const HelloAck& r) {
    wire::Struct s(out, "HelloAck");
    wire::number(s.field("version"), std::uint64_t{r.version});
    wire::text(s.field("host_name"), r.host_name);
    // append_debug is an overload set and cannot be passed by name as a generic callable; the
    // lambda fixes the VideoInfo overload.
    wire::optional(s.field("video"), r.video, [](std::string& o, const VideoInfo& v) { append_debug(o, v); });
    wire::number(s.field("features"), std::uint64_t{r.features});
    s.finish();
}

void append_debug(std::string& out, const Denied& r) {
    wire::Struct s(out, "Denied");
    wire::text(s.field("reason"), r.reason);
    wire::number(s.field("code"), std::uint64_t{r.code});
    s.finish();
}

void append_debug(std::string& out, const VideoStats& r) {
    // Brings the different unsigned widths to one type, and has the shape wire::optional calls for
    // a present value, so it serves plain and optional fields alike. A negative value would wrap
    // to a huge number, so keep signed fields away from it.
    auto num = [](std::string& o, auto v) { wire::number(o, static_cast<std::uint64_t>(v)); };
    wire::Struct s(out, "VideoStats");
    wire::text(s.field("encoder"), r.encoder);
    wire::boolean(s.field("hardware"), r.hardware);
    num(s.field("fps"), r.fps);
    num(s.field("kbps"), r.kbps);
    num(s.field("encode_us"), r.encode_us);
    num(s.field("rtt_us"), r.rtt_us);
    wire::optional(s.field("capture_fps"), r.capture_fps, num);
    wire::optional(s.field("skipped"), r.skipped, num);
    wire::optional(s.field("loss_permille"), r.loss_permille, num);
    s.finish();
}

void append_debug(std::string& out, const CursorShape& r) {
    auto num = [](std::string& o, auto v) { wire::number(o, static_cast<std::uint64_t>(v)); };
    wire::Struct s(out, "CursorShape");
    num(s.field("id"), r.id);
    num(s.field("width"), r.width);
    num(s.field("height"), r.height);
    num(s.field("hot_x"), r.hot_x);
    num(s.field("hot_y"), r.hot_y);
    // The nested record is appended straight to the string the field call hands back, with no
    // temporary text.
    append_debug(s.field("rle"), r.rle);
    num(s.field("scale_pct"), r.scale_pct);
    s.finish();
}

void append_debug(std::string& out, const CursorPos& r) {
    wire::Struct s(out, "CursorPos");
    // Stays in the field's own single precision, unlike the wire form: 0.1f widened to double is
    // about 0.10000000149.
    wire::float32(s.field("x"), r.x);
    wire::float32(s.field("y"), r.y);
    wire::boolean(s.field("visible"), r.visible);
    wire::number(s.field("shape"), std::uint64_t{r.shape});
    s.finish();
}

void append_debug(std::string& out, const FileEntry& r) {
    wire::Struct s(out, "FileEntry");
    wire::text(s.field("name"), r.name);
    wire::boolean(s.field("is_dir"), r.is_dir);
    wire::number(s.field("size"), r.size);
    // Uses its own signed lambda, since a cast to unsigned would turn a time before 1970 into a
    // huge number.
    wire::optional(s.field("modified"), r.modified,
                    [](std::string& o, std::int64_t v) { wire::number(o, v); });
    s.finish();
}

}  // namespace ryn::wire
