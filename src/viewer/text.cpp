#include "viewer/text.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

namespace ryn::viewer {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the character starting at `i`; returns its length or 0 when the bytes are not UTF-8.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto n = static_cast<unsigned char>(s[i + k]);
        if ((n & 0xC0) != 0x80) return 0;
        c = (c << 6) | (n & 0x3F);
    }
    out = c;
    return len;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        std::size_t len = decode_at(text, begin, c);
        if (len == 0 || !is_white_space(c)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        char32_t c = 0;
        std::size_t len = decode_at(text, start, c);
        if (len == 0 || start + len != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string format_socket_addr(const SocketAddr& addr) {
    std::string out;
    if (addr.ip.is_v4()) {
        out = addr.ip.to_v4().to_string();
    } else {
        auto v6 = addr.ip.to_v6();
        v6.scope_id(0);
        out.push_back('[');
        out.append(v6.to_string());
        out.push_back(']');
    }
    out.push_back(':');
    out.append(std::to_string(addr.port));
    return out;
}

}  // namespace ryn::viewer
