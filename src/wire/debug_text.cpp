/*
 * Renders strings and floating-point values for debug text. Both float widths share one template,
 * so a float gets the shortest digits that identify it as a float, not as a double. NaN and the
 * infinities are handled first, then the magnitude picks fixed or exponent form.
 */
#include "wire/debug_text.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "wire/cbor/reader.hpp"

namespace ryn::wire {
namespace {

// Shortest digits of `v` in exponent form, rewritten from "1.5e+16" / "1e-05" to 1.5e16 / 1e-5.
template <class F>
void exponent_form(std::string& out, F v) {
    std::array<char, 64> buf{};
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
    std::string_view s(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
    auto e = s.find('e');
    out += s.substr(0, e);
    out += 'e';
    std::string_view exp = s.substr(e + 1);
    if (!exp.empty() && exp[0] == '-') {
        out += '-';
        exp.remove_prefix(1);
    } else if (!exp.empty() && exp[0] == '+') {
        exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    out += exp;
}

template <class F>
void shortest(std::string& out, F v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    const F a = std::fabs(v);
    // Zero is kept out of the small range, or it would print as 0e0. The lower bound is exclusive
    // and the upper inclusive: 0.0001 stays fixed, 0.00001 becomes 1e-5, and 1e16 already takes
    // the exponent.
    if (a != 0 && (a < static_cast<F>(1e-4) || a >= static_cast<F>(1e16))) {
        exponent_form(out, v);
        return;
    }
    std::array<char, 64> buf{};
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    std::string_view s(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
    out += s;
    // Fixed form gives 1 for 1.0, so the suffix marks it as a float.
    if (s.find('.') == std::string_view::npos) out += ".0";
}

}  // namespace

void text(std::string& out, std::string_view value) { cbor::append_quoted(out, value); }
void float64(std::string& out, double value) { shortest(out, value); }
void float32(std::string& out, float value) { shortest(out, value); }

}  // namespace ryn::wire
