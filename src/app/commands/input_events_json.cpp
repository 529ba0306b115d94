/*
 * Turns a JSON array of input events into typed wire::InputEvent values, all or nothing. Each
 * element must be an object with a single key, the event's name, whose value is an object with the
 * fields. read_event chooses the event by that key, and the field helpers give nullopt for a
 * missing field, a wrong type or a number out of range. The first bad element ends the reading
 * with an error text.
 */
#include "app/commands/input_events_json.hpp"

#include <cstdint>
#include <limits>
#include <optional>

namespace ryn::app::commands {

namespace {

std::optional<double> number_field(const nlohmann::json& o, const char* name) {
    auto it = o.find(name);
    // Integers pass as well: 3 is read as 3.0.
    if (it == o.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// An integer in [lo, hi]; a fraction (even 1.0) is not an integer here.
std::optional<std::int64_t> integer_field(const nlohmann::json& o, const char* name, std::int64_t lo, std::int64_t hi) {
    auto it = o.find(name);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    // The parser stores non-negative integers as unsigned, and these are compared before any cast
    // to signed, which would turn 18446744073709551615 into -1. lo is not looked at here, so it
    // must be 0 or less, as it is in the calls below.
    if (it->is_number_unsigned()) {
        auto n = it->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(hi)) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    auto n = it->get<std::int64_t>();
    if (n < lo || n > hi) return std::nullopt;
    return n;
}

std::optional<bool> bool_field(const nlohmann::json& o, const char* name) {
    auto it = o.find(name);
    if (it == o.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<wire::InputEvent> read_event(const nlohmann::json& element) {
    // Refuses an empty object as well as two events in one object; the size check is also what
    // makes begin() valid to read.
    if (!element.is_object() || element.size() != 1) return std::nullopt;
    const auto first = element.begin();
    const std::string& name = first.key();
    const nlohmann::json& body = first.value();
    if (!body.is_object()) return std::nullopt;
    if (name == "MouseMove") {
        auto x = number_field(body, "x");
        auto y = number_field(body, "y");
        if (!x || !y) return std::nullopt;
        return wire::MouseMove{*x, *y};
    }
    if (name == "MouseButton") {
        // The bounds are those of the uint8_t it is cast to, so 256 is refused and does not wrap
        // to 0.
        auto button = integer_field(body, "button", 0, 255);
        auto down = bool_field(body, "down");
        if (!button || !down) return std::nullopt;
        return wire::MouseButton{static_cast<std::uint8_t>(*button), *down};
    }
    if (name == "Wheel") {
        constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
        constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
        auto dx = integer_field(body, "dx", lo, hi);
        auto dy = integer_field(body, "dy", lo, hi);
        if (!dx || !dy) return std::nullopt;
        return wire::Wheel{static_cast<std::int32_t>(*dx), static_cast<std::int32_t>(*dy)};
    }
    if (name == "Key") {
        auto it = body.find("code");
        auto down = bool_field(body, "down");
        if (it == body.end() || !it->is_string() || !down) return std::nullopt;
        return wire::Key{it->get<std::string>(), *down};
    }
    return std::nullopt;
}

}  // namespace

base::Result<std::vector<wire::InputEvent>, std::string> read_input_events_json(const nlohmann::json& events,
                                                                               std::string_view command,
                                                                               std::string_view key) {
    std::vector<wire::InputEvent> out;
    out.reserve(events.size());
    std::size_t index = 0;
    for (const auto& element : events) {
        auto event = read_event(element);
        // The index counts from 0: if the third element is bad, the text names 2, and the two
        // events already read are dropped with out.
        if (!event)
            return base::Err{std::string(command) + " komutunun " + std::string(key) + " argümanı geçersiz: " +
                       std::to_string(index) + ". öğe bir girdi olayı değil"};
        out.push_back(std::move(*event));
        ++index;
    }
    return out;
}

}  // namespace ryn::app::commands
