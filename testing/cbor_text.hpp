#pragma once
// Readable building blocks for hand-made payloads: T("Hello") is the hex of a CBOR text item,
// B("ab") of a byte string; plain hex is written as it is.

#include <string>
#include <string_view>
#include <vector>

#include "wire/cbor/writer.hpp"
#include "testing/hex.hpp"

namespace ryn::testing {

inline std::string T(std::string_view text) {
    std::vector<std::uint8_t> out;
    wire::cbor::Writer(out).text(text);
    std::string s(1, ' ');
    s += hex(out);
    s += ' ';
    return s;
}

inline std::string B(std::string_view bytes) {
    std::vector<std::uint8_t> out;
    wire::cbor::Writer(out).bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    std::string s(1, ' ');
    s += hex(out);
    s += ' ';
    return s;
}

// Expected texts of decode failures as the decoders report them.
inline std::string sem(std::string_view message) {
    return "CBOR \xC3\xA7\xC3\xB6z\xC3\xBCmlenemedi: Semantic(None, \"" + std::string(message) + "\")";
}
inline std::string sem_at(std::size_t offset, std::string_view message) {
    return "CBOR \xC3\xA7\xC3\xB6z\xC3\xBCmlenemedi: Semantic(Some(" + std::to_string(offset) + "), \"" +
           std::string(message) + "\")";
}
inline std::string syntax(std::size_t offset) {
    return "CBOR \xC3\xA7\xC3\xB6z\xC3\xBCmlenemedi: Syntax(" + std::to_string(offset) + ")";
}
inline const std::string kEof =
    "CBOR \xC3\xA7\xC3\xB6z\xC3\xBCmlenemedi: Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })";
inline const std::string kNesting = "CBOR \xC3\xA7\xC3\xB6z\xC3\xBCmlenemedi: RecursionLimitExceeded";

}  // namespace ryn::testing
