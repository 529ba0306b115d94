/*
 * Writes DER elements from the inside out and reads them back one at a time from the front of a
 * span. Finished elements are passed as parts of the enclosing one, and their sizes are summed
 * first because the length precedes the content. Parsed items are views into the caller's buffer,
 * which must outlive them.
 */
#include "identity/der.hpp"

#include <charconv>
#include <string>

namespace ryn::identity {

namespace {
void put_length(Bytes& out, std::size_t len) {
    if (len < 0x80) {
        out.push_back(static_cast<std::uint8_t>(len));
        return;
    }
    std::uint8_t tmp[sizeof(std::size_t)];
    int n = 0;
    // Collects the bytes lowest first; they are then written in reverse. A length of 300 becomes
    // 82 01 2C: the count of length bytes, then the value.
    for (std::size_t v = len; v != 0; v >>= 8) tmp[n++] = static_cast<std::uint8_t>(v & 0xFF);
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
    while (n > 0) out.push_back(tmp[--n]);
}

Bytes joined(std::uint8_t tag, std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::size_t total = 0;
    for (auto p : parts) total += p.size();
    Bytes out;
    // One tag byte and up to five length bytes, enough for content below 4 GiB.
    out.reserve(total + 6);
    out.push_back(tag);
    put_length(out, total);
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
}  // namespace

Bytes tlv(std::uint8_t tag, std::span<const std::uint8_t> content) { return joined(tag, {content}); }
Bytes sequence(std::initializer_list<std::span<const std::uint8_t>> parts) { return joined(kSequence, parts); }
Bytes set(std::initializer_list<std::span<const std::uint8_t>> parts) { return joined(kSet, parts); }

Bytes unsigned_integer(std::span<const std::uint8_t> magnitude) {
    // Leading zeros go first, so 00 7F ends as 7F, while 00 80 loses its zero here and gets one
    // back. An empty magnitude is written as zero.
    std::size_t i = 0;
    while (i < magnitude.size() && magnitude[i] == 0) ++i;
    Bytes content;
    if (i == magnitude.size() || magnitude[i] >= 0x80) content.push_back(0);  // zero, or keep it positive
    content.insert(content.end(), magnitude.begin() + static_cast<std::ptrdiff_t>(i), magnitude.end());
    return tlv(kInteger, content);
}

Bytes small_integer(std::uint8_t value) {
    std::uint8_t v[1] = {value};
    return unsigned_integer(v);
}

Bytes oid(std::string_view dotted) {
    std::vector<std::uint64_t> arcs;
    while (!dotted.empty()) {
        auto dot = dotted.find('.');
        auto part = dotted.substr(0, dot);
        std::uint64_t v = 0;
        std::from_chars(part.data(), part.data() + part.size(), v);
        arcs.push_back(v);
        if (dot == std::string_view::npos) break;
        dotted.remove_prefix(dot + 1);
    }
    Bytes content;
    auto put_arc = [&](std::uint64_t v) {
        // Ten groups of seven bits hold any 64-bit value. Every group but the last carries the top
        // bit: 840 becomes 86 48.
        std::uint8_t tmp[10];
        int n = 0;
        do {
            tmp[n++] = static_cast<std::uint8_t>(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        while (n > 1) content.push_back(static_cast<std::uint8_t>(tmp[--n] | 0x80));
        content.push_back(tmp[0]);
    };
    if (arcs.size() >= 2) {
        // The first two numbers share one value, so "1.3" gives 43 and "2.5" gives 85.
        put_arc(arcs[0] * 40 + arcs[1]);
        for (std::size_t i = 2; i < arcs.size(); ++i) put_arc(arcs[i]);
    }
    return tlv(kOid, content);
}

Bytes bit_string(std::span<const std::uint8_t> bits) {
    const std::uint8_t unused[1] = {0};
    return joined(kBitString, {std::span<const std::uint8_t>(unused), bits});
}

Bytes text(std::uint8_t tag, std::string_view value) {
    return tlv(tag, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

// `in` moves only on success; after a failure it still points at the same element.
std::optional<Item> read(std::span<const std::uint8_t>& in) {
    if (in.size() < 2) return std::nullopt;
    std::size_t pos = 0;
    Item item;
    item.tag = in[pos++];
    if ((item.tag & 0x1F) == 0x1F) return std::nullopt;  // multi-byte tags are not used here
    std::size_t len = in[pos++];
    if (len & 0x80) {
        std::size_t n = len & 0x7F;
        if (n == 0 || n > 4 || in.size() - pos < n) return std::nullopt;  // no indefinite lengths
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[pos++];
        // Refuses 81 05, as 5 fits the one-byte form, and 82 00 90, whose first length byte is
        // superfluous.
        if (len < 0x80 || (n > 1 && (len >> (8 * (n - 1))) == 0)) return std::nullopt;  // not shortest
    }
    // Subtracting from the size avoids the overflow that adding `pos` and `len` could cause.
    if (in.size() - pos < len) return std::nullopt;
    item.content = in.subspan(pos, len);
    item.whole = in.subspan(0, pos + len);
    in = in.subspan(pos + len);
    return item;
}

}  // namespace ryn::identity
