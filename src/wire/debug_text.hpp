#pragma once
// Debug texts of records and messages, in one fixed form:
//   Name { field: value, field: value }
// texts quoted and escaped, Some(..)/None for optional values, lists in brackets, floats in
// their shortest form that reads back the same.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ryn::wire {

void text(std::string& out, std::string_view value);        // "quoted, escaped"
void float64(std::string& out, double value);               // 1.0, 0.1, 1e-5, 1e16, NaN, inf
void float32(std::string& out, float value);
inline void boolean(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void number(std::string& out, std::uint64_t v) { out += std::to_string(v); }
inline void number(std::string& out, std::int64_t v) { out += std::to_string(v); }

// Writes "Name { a: .., b: .. }" piece by piece.
class Struct {
public:
    Struct(std::string& out, std::string_view name) : out_(out) {
        out_ += name;
        out_ += " {";
    }
    // Starts a field; the caller appends its value to the returned string.
    std::string& field(std::string_view name) {
        out_ += first_ ? " " : ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
        return out_;
    }
    void finish() { out_ += first_ ? "}" : " }"; }

private:
    std::string& out_;
    bool first_ = true;
};

template <class T, class F>
void optional(std::string& out, const std::optional<T>& v, F&& write) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    write(out, *v);
    out += ')';
}

}  // namespace ryn::wire
