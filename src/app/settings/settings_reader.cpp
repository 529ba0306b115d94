/*
 * Turns the bytes of a settings document, or of a lone PIN object, into a typed record in one
 * streaming pass, without building a JSON tree. run_reader checks the opening bytes, then lets the
 * JSON library call Reader as it meets each key, value and bracket. Reader keeps a stack of frames
 * for the open objects and arrays, and the top frame decides where the next value goes. A callback
 * that returns false ends the parse, and run_reader then reports the first recorded error with its
 * place. A Reader serves one parse, because its stack, record and error are not reset.
 */
#include "app/settings/settings_reader.hpp"

#include <iterator>
#include <set>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ryn::app::settings {

namespace {

using json = nlohmann::json;

// Counts the bytes the parser has taken, so an error raised by our own checks can name a place.
struct CountingIter {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    // The counter lives outside the iterator, so the total survives when the parser takes its
    // iterators by value: copies share one number, and run_reader can read it after the parse.
    std::size_t* taken = nullptr;

    reference operator*() const { return *p; }
    CountingIter& operator++() {
        ++p;
        ++*taken;
        return *this;
    }
    CountingIter operator++(int) {
        CountingIter old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIter& o) const { return p == o.p; }
    bool operator!=(const CountingIter& o) const { return p != o.p; }
};

// Null is a type of its own so that an explicit null can mean "not set" for some keys and a type
// error for others. Integers have two alternatives because the library reports negative ones as
// signed and the rest as unsigned; as_unsigned brings them together.
struct Null {};
using Scalar = std::variant<Null, bool, std::int64_t, std::uint64_t, std::string>;

enum class Kind { Top, KnownHostObj, RuleObj, PinObj, HostArray, RuleArray, TextArray, ByteArray, Skip };

// One open object or array. The three pointers own nothing: they point into the Reader's own file
// or pin, so the Reader must stay where it is while a parse runs.
struct Frame {
    explicit Frame(Kind k) : kind(k) {}
    Kind kind;
    std::string key;            // the current key of an object frame
    std::set<std::string> seen; // keys met so far in this object
    // Containers open inside a Skip frame are only counted here, not pushed as frames of their
    // own.
    int skip_depth = 0;
    std::vector<std::uint8_t>* bytes = nullptr;  // ByteArray target
    std::vector<DeviceRuleText>* rules = nullptr;    // RuleArray / RuleObj target list
    PinHash* pin = nullptr;                      // PinObj target
};

// Receives the parser's callbacks. The target of a value depends on the top frame's kind and, in
// an object, on the key stored by the preceding key() call.
class Reader {
public:
    enum class Root { Settings, Pin };
    explicit Reader(Root root) : root_(root) {}

    SettingsFile file;
    PinHash pin;
    std::string error;  // set by our own checks

    // ----- nlohmann SAX interface -----
    bool null() { return scalar(Null{}); }
    bool boolean(bool v) { return scalar(v); }
    bool number_integer(json::number_integer_t v) { return scalar(static_cast<std::int64_t>(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return scalar(static_cast<std::uint64_t>(v)); }
    // The library also reports integers too large for 64 bits as floats, so they end here along
    // with 1.0 and 1e3. The open frame is not consulted, so a fraction under an unknown key stops
    // the read too.
    bool number_float(json::number_float_t, const json::string_t&) {
        return fail("tam sayı bekleniyordu (kesir ya da üs kullanılamaz)");
    }
    bool string(json::string_t& v) { return scalar(std::move(v)); }
    bool binary(json::binary_t&) { return fail("beklenmeyen değer"); }

    bool start_object(std::size_t) {
        if (stack_.empty()) {
            if (started_) return fail("fazla değer");
            started_ = true;
            // The root choice settles what the outermost braces mean: a whole settings record, or
            // a PIN object whose members go to the reader's own pin instead of file.pin_hash.
            stack_.push_back(Frame(root_ == Root::Settings ? Kind::Top : Kind::PinObj));
            if (root_ == Root::Pin) stack_.back().pin = &pin;
            return true;
        }
        // This reference dies as soon as stack_ grows, so whatever is needed from f has to be read
        // before a push_back.
        Frame& f = stack_.back();
        switch (f.kind) {
            case Kind::Skip: ++f.skip_depth; return true;
            case Kind::HostArray:
                // The entry is appended before its frame opens, because scalar() writes the
                // members into known_hosts.back().
                file.known_hosts.emplace_back();
                stack_.push_back(Frame(Kind::KnownHostObj));
                return true;
            case Kind::RuleArray: {
                // The child frame gets the list rather than the new element, so growth of the
                // vector cannot leave it with a stale pointer.
                auto* list = f.rules;
                list->emplace_back();
                Frame nf(Kind::RuleObj);
                nf.rules = list;
                stack_.push_back(std::move(nf));
                return true;
            }
            case Kind::Top:
                if (f.key == "pin_hash") {
                    // The optional must hold a PinHash before its address is taken. It is not
                    // replaced while the frame is open, since key() refuses a second "pin_hash".
                    file.pin_hash = PinHash{};
                    Frame nf(Kind::PinObj);
                    nf.pin = &*file.pin_hash;
                    stack_.push_back(std::move(nf));
                    return true;
                }
                return unknown_or_type_error(f, true);
            case Kind::KnownHostObj:
            case Kind::RuleObj:
            case Kind::PinObj:
                return unknown_or_type_error(f, true);
            case Kind::TextArray:
            case Kind::ByteArray:
                return fail("liste öğesi türü geçersiz");
        }
        return fail("beklenmeyen nesne");
    }

    // Remembers the key for the value that follows. Unknown keys are recorded as well, so
    // repeating one of them is also an error; keys inside a skipped value are not recorded.
    bool key(json::string_t& k) {
        Frame& f = stack_.back();
        if (f.kind == Kind::Skip) return true;
        if (!f.seen.insert(k).second) return fail(fmt::format("\"{}\" anahtarı iki kez yazılmış", k));
        // Moved only now, because the insertion and the error message above still need the text.
        f.key = std::move(k);
        return true;
    }

    bool end_object() {
        Frame& f = stack_.back();
        if (f.kind == Kind::Skip) return end_skip(f);
        // Only presence is checked, through the keys seen; whether the text is a fingerprint is
        // not decided here. A known host may lack its other members, and the top object has no
        // required key at all, so absent settings keep the record's initial values.
        if (f.kind == Kind::KnownHostObj || f.kind == Kind::RuleObj) {
            if (!f.seen.count("fingerprint_hex")) return fail("\"fingerprint_hex\" anahtarı eksik");
        }
        if (f.kind == Kind::PinObj) {
            // A PIN hash is usable only with all of its parameters, so one missing member rejects
            // the object instead of leaving a default in its place.
            for (const char* k : {"salt", "log_n", "r", "p", "hash"}) {
                if (!f.seen.count(k)) return fail(fmt::format("\"{}\" anahtarı eksik", k));
            }
        }
        stack_.pop_back();
        return true;
    }

    bool start_array(std::size_t) {
        if (stack_.empty()) return fail("ayarlar bir JSON nesnesi olmalı");
        Frame& f = stack_.back();
        if (f.kind == Kind::Skip) {
            ++f.skip_depth;
            return true;
        }
        if (f.kind == Kind::Top) {
            if (f.key == "known_hosts") return push(Frame(Kind::HostArray));
            if (f.key == "allowed_devices" || f.key == "blocked_devices") {
                Frame nf(Kind::RuleArray);
                // Both device lists share one frame kind; the pointer chosen here is what keeps
                // their entries apart.
                nf.rules = f.key == "allowed_devices" ? &file.allowed_devices : &file.blocked_devices;
                return push(std::move(nf));
            }
            if (f.key == "seen_viewers") return push(Frame(Kind::TextArray));
        }
        if (f.kind == Kind::PinObj && (f.key == "salt" || f.key == "hash")) {
            Frame nf(Kind::ByteArray);
            // The bytes are appended in document order by scalar(). Their number is not limited or
            // checked at this level.
            nf.bytes = f.key == "salt" ? &f.pin->salt : &f.pin->hash;
            return push(std::move(nf));
        }
        // The array-valued keys were handled above, so a known key that arrives here was given an
        // array where it takes something else.
        if (f.kind == Kind::Top || f.kind == Kind::KnownHostObj || f.kind == Kind::RuleObj || f.kind == Kind::PinObj) {
            return unknown_or_type_error(f, false);
        }
        return fail("liste öğesi türü geçersiz");
    }

    bool end_array() {
        Frame& f = stack_.back();
        if (f.kind == Kind::Skip) return end_skip(f);
        stack_.pop_back();
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        // Called by the library for malformed JSON. own_error stays false, which makes run_reader
        // use this position instead of the byte counter.
        parse_position = position;
        if (error.empty()) error = ex.what();
        return false;
    }

    std::size_t parse_position = 0;
    bool own_error = false;

private:
    bool push(Frame f) {
        stack_.push_back(std::move(f));
        return true;
    }

    // Closes one level of a skipped value. For {"x":{"a":[1]}} the inner brace pushes a Skip frame
    // at depth 0, the bracket raises it to 1, its end lowers it to 0, and the closing brace pops
    // the frame.
    bool end_skip(Frame& f) {
        if (f.skip_depth == 0) {
            stack_.pop_back();
        } else {
            --f.skip_depth;
        }
        return true;
    }

    // Keeps the first error and returns false, so a callback can record a problem and stop the
    // parser in one return statement.
    bool fail(std::string text) {
        if (error.empty()) {
            error = std::move(text);
            own_error = true;
        }
        return false;
    }

    // Tells a wrongly typed known key from an unknown one when the value is an object or array. A
    // key handled in top_scalar or scalar must be listed here too; otherwise such a value under it
    // would be skipped without an error.
    bool is_known(Kind kind, const std::string& k) const {
        static const std::set<std::string> top = {
            "port", "host_name", "viewer_name", "pin_protected", "known_hosts", "monitor_index", "quality",
            "file_sharing", "share_dir", "bind_addr", "allowlist_enabled", "allowed_devices", "blocked_devices",
            "seen_viewers", "internet_enabled", "rendezvous_server", "rendezvous_fingerprint", "needs_review",
            "pin_hash"};
        static const std::set<std::string> host = {"fingerprint_hex", "last_addr", "host_name"};
        static const std::set<std::string> rule = {"fingerprint_hex", "label"};
        static const std::set<std::string> pinkeys = {"salt", "log_n", "r", "p", "hash"};
        switch (kind) {
            case Kind::Top: return top.count(k) != 0;
            case Kind::KnownHostObj: return host.count(k) != 0;
            case Kind::RuleObj: return rule.count(k) != 0;
            case Kind::PinObj: return pinkeys.count(k) != 0;
            default: return false;
        }
    }

    // An object or array value under an unknown key is skipped; under a known key it is a type error.
    bool unknown_or_type_error(Frame& f, bool) {
        if (is_known(f.kind, f.key)) return type_error(f.key);
        stack_.push_back(Frame(Kind::Skip));
        return true;
    }

    bool type_error(const std::string& k) { return fail(fmt::format("\"{}\" değeri geçersiz", k)); }

    // Accepts both integer alternatives if the value is not negative, so -0, which arrives signed,
    // still counts as 0. Booleans, text and null give nullopt, which the callers turn into an
    // error.
    static std::optional<std::uint64_t> as_unsigned(const Scalar& v) {
        if (const auto* u = std::get_if<std::uint64_t>(&v)) return *u;
        if (const auto* i = std::get_if<std::int64_t>(&v)) {
            if (*i >= 0) return static_cast<std::uint64_t>(*i);
        }
        return std::nullopt;
    }

    // With nullable set, null clears the field, leaving the same state as an absent key; a value
    // of another type is an error.
    bool take_text(const Scalar& v, std::optional<std::string>& out, bool nullable, const std::string& k) {
        if (const auto* s = std::get_if<std::string>(&v)) {
            out = *s;
            return true;
        }
        if (nullable && std::holds_alternative<Null>(v)) {
            out.reset();
            return true;
        }
        return type_error(k);
    }

    bool take_bool(const Scalar& v, bool& out, const std::string& k) {
        if (const auto* b = std::get_if<bool>(&v)) {
            out = *b;
            return true;
        }
        return type_error(k);
    }

    // Stores a plain value of the top object. Ranges are tested on the 64-bit number before it is
    // narrowed: 65536 as a port is refused rather than wrapping to 0.
    bool top_scalar(Frame& f, Scalar v) {
        const std::string& k = f.key;
        if (k == "port") {
            if (std::holds_alternative<Null>(v)) {
                file.port.reset();
                return true;
            }
            auto u = as_unsigned(v);
            // Zero passes here; the range of 1 to 65535 is enforced when settings are saved from
            // user input.
            if (!u || *u > 65535) return type_error(k);
            file.port = static_cast<std::uint16_t>(*u);
            return true;
        }
        if (k == "host_name") return take_text(v, file.host_name, true, k);
        if (k == "viewer_name") return take_text(v, file.viewer_name, true, k);
        if (k == "pin_protected") return take_text(v, file.pin_protected, true, k);
        if (k == "share_dir") return take_text(v, file.share_dir, true, k);
        if (k == "bind_addr") return take_text(v, file.bind_addr, true, k);
        if (k == "rendezvous_server") return take_text(v, file.rendezvous_server, true, k);
        if (k == "rendezvous_fingerprint") return take_text(v, file.rendezvous_fingerprint, true, k);
        if (k == "monitor_index") {
            auto u = as_unsigned(v);
            if (!u || *u > 0xFFFFFFFFull) return type_error(k);
            file.monitor_index = static_cast<std::uint32_t>(*u);
            return true;
        }
        if (k == "quality") {
            const auto* s = std::get_if<std::string>(&v);
            if (s == nullptr) return type_error(k);
            // The names match exactly, including case, and an unrecognised quality rejects the
            // file instead of falling back to a default.
            if (*s == "low") file.quality = VideoQuality::Low;
            else if (*s == "balanced") file.quality = VideoQuality::Balanced;
            else if (*s == "high") file.quality = VideoQuality::High;
            else return type_error(k);
            return true;
        }
        if (k == "file_sharing") return take_bool(v, file.file_sharing, k);
        if (k == "allowlist_enabled") return take_bool(v, file.allowlist_enabled, k);
        if (k == "needs_review") return take_bool(v, file.needs_review, k);
        if (k == "internet_enabled") {
            // Three states are kept apart: true, false and not set, the last for null or an absent
            // key.
            if (std::holds_alternative<Null>(v)) {
                file.internet_enabled.reset();
                return true;
            }
            bool b = false;
            if (!take_bool(v, b, k)) return false;
            file.internet_enabled = b;
            return true;
        }
        if (k == "pin_hash") {
            // Null means no stored hash. A real hash is an object and goes through start_object,
            // so other plain values are errors.
            if (std::holds_alternative<Null>(v)) {
                file.pin_hash.reset();
                return true;
            }
            return type_error(k);
        }
        // These keys take arrays only. Null is refused as well, so an empty list has to be written
        // as [].
        if (k == "known_hosts" || k == "allowed_devices" || k == "blocked_devices" || k == "seen_viewers") {
            return type_error(k);
        }
        return true;  // unknown key: skipped
    }

    // Common end point of the null, boolean, integer and string callbacks; the top frame's kind
    // selects the target and the accepted types.
    bool scalar(Scalar v) {
        if (stack_.empty()) return fail("ayarlar bir JSON nesnesi olmalı");
        Frame& f = stack_.back();
        switch (f.kind) {
            case Kind::Skip: return true;
            case Kind::Top: return top_scalar(f, std::move(v));
            case Kind::KnownHostObj: {
                // Refers to the entry that start_object appended when this frame was opened, so
                // the list cannot be empty here.
                KnownHostText& h = file.known_hosts.back();
                if (f.key == "fingerprint_hex") {
                    const auto* s = std::get_if<std::string>(&v);
                    if (s == nullptr) return type_error(f.key);
                    h.fingerprint_hex = *s;
                    return true;
                }
                // Unlike host_name below, last_addr does not accept null: it may be left out, but
                // if present it must be text.
                if (f.key == "last_addr") {
                    const auto* s = std::get_if<std::string>(&v);
                    if (s == nullptr) return type_error(f.key);
                    h.last_addr = *s;
                    return true;
                }
                if (f.key == "host_name") return take_text(v, h.host_name, true, f.key);
                return true;
            }
            case Kind::RuleObj: {
                DeviceRuleText& r = f.rules->back();
                if (f.key == "fingerprint_hex") {
                    const auto* s = std::get_if<std::string>(&v);
                    if (s == nullptr) return type_error(f.key);
                    r.fingerprint_hex = *s;
                    return true;
                }
                if (f.key == "label") return take_text(v, r.label, true, f.key);
                return true;
            }
            case Kind::PinObj: {
                if (f.key == "log_n") {
                    auto u = as_unsigned(v);
                    if (!u || *u > 255) return type_error(f.key);
                    f.pin->log_n = static_cast<std::uint8_t>(*u);
                    return true;
                }
                if (f.key == "r" || f.key == "p") {
                    auto u = as_unsigned(v);
                    if (!u || *u > 0xFFFFFFFFull) return type_error(f.key);
                    (f.key == "r" ? f.pin->r : f.pin->p) = static_cast<std::uint32_t>(*u);
                    return true;
                }
                if (f.key == "salt" || f.key == "hash") return type_error(f.key);
                return true;
            }
            case Kind::TextArray: {
                const auto* s = std::get_if<std::string>(&v);
                if (s == nullptr) return fail("\"seen_viewers\" öğesi metin olmalı");
                file.seen_viewers.push_back(*s);
                return true;
            }
            case Kind::ByteArray: {
                auto u = as_unsigned(v);
                // Each array element is one byte written as a number, so 255 is accepted and 256
                // or -1 is refused.
                if (!u || *u > 255) return fail("bayt değeri 0 ile 255 arasında olmalı");
                f.bytes->push_back(static_cast<std::uint8_t>(*u));
                return true;
            }
            case Kind::HostArray:
            case Kind::RuleArray: return fail("liste öğesi nesne olmalı");
        }
        return true;
    }

    Root root_;
    bool started_ = false;
    std::vector<Frame> stack_;
};

std::string place_text(std::string_view bytes, std::size_t offset) {
    if (offset > bytes.size()) offset = bytes.size();
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        if (bytes[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return fmt::format("satır {}, sütun {}", line, column);
}

template <class Out>
base::Result<Out, std::string> run_reader(std::string_view bytes, Reader::Root root) {
    // The JSON library would step over a byte-order mark; the file format has none.
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
        static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF) {
        // The bytes were compared as unsigned because a plain char may be signed, and 0xEF would
        // then never match.
        return base::Err{std::string("satır 1, sütun 1: dosya bayt sırası işaretiyle (BOM) başlıyor")};
    }
    // The first non-whitespace character must open the object.
    std::size_t first = bytes.find_first_not_of(" \t\r\n");
    // Input that is empty or all whitespace has no first character, so its error points to the end
    // of the text.
    if (first == std::string_view::npos || bytes[first] != '{') {
        return base::Err{place_text(bytes, first == std::string_view::npos ? bytes.size() : first) +
                   ": ayarlar bir JSON nesnesi olmalı"};
    }
    Reader reader(root);
    std::size_t taken = 0;
    CountingIter begin{bytes.data(), &taken};
    CountingIter end{bytes.data() + bytes.size(), &taken};
    bool ok = false;
    try {
        // The last two arguments make the parser reject anything but whitespace after the object,
        // and reject comments.
        ok = json::sax_parse(begin, end, &reader, json::input_format_t::json, true, false);
    } catch (const std::exception& e) {
        // Exceptions become an ordinary error result, here without a line and column, so callers
        // have a single failure path.
        return base::Err{std::string(e.what())};
    }
    if (!ok) {
        if (reader.own_error) {
            // The parser has read one token past the value that failed.
            return base::Err{place_text(bytes, taken == 0 ? 0 : taken - 1) + ": " + reader.error};
        }
        return base::Err{place_text(bytes, reader.parse_position == 0 ? 0 : reader.parse_position - 1) + ": " +
                   reader.error};
    }
    // Out and root must agree, because each root fills a different member. The two public
    // functions below fix the valid pairs.
    if constexpr (std::is_same_v<Out, SettingsFile>) {
        return std::move(reader.file);
    } else {
        return std::move(reader.pin);
    }
}

}  // namespace

base::Result<SettingsFile, std::string> parse_settings_json(std::string_view bytes) {
    return run_reader<SettingsFile>(bytes, Reader::Root::Settings);
}

base::Result<PinHash, std::string> parse_pin_hash_json(std::string_view bytes) {
    return run_reader<PinHash>(bytes, Reader::Root::Pin);
}

}  // namespace ryn::app::settings
