/*
 * Reads the settings form from parsed JSON into optional fields, stopping at the first fault with
 * a message for it. The numbers of the whole payload are checked first, so the later integer reads
 * cannot wrap around. After that one key at a time is taken and checked for its type; quality is
 * read as text and mapped to its enumerator last.
 */
#include "app/settings/settings_input_reader.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace ryn::app::settings {

namespace {

using json = nlohmann::json;

// The first number that is not a whole signed 64-bit value, in the value's own order (objects by
// key), or none.
std::optional<std::string> number_fault(const json& value) {
    // Catches 1.0 too, as the library keeps a number with a fraction or an exponent as a float. An
    // integer too large for 64 bits is also parsed as a float and gets this message.
    if (value.is_number_float()) return std::string("tam sayı bekleniyordu");
    // The parser stores whole numbers without a minus sign as unsigned. 9223372036854775807
    // passes; one more is refused here, since take() would otherwise turn it into a negative
    // number.
    if (value.is_number_unsigned() && value.get<json::number_unsigned_t>() > static_cast<json::number_unsigned_t>(INT64_MAX)) {
        return std::string("sayı çok büyük");
    }
    if (value.is_structured()) {
        for (const json& item : value) {
            if (auto fault = number_fault(item)) return fault;
        }
    }
    return std::nullopt;
}

// Reads one optional key into `out`. A missing or null key succeeds and leaves `out` unset; a
// wrong type fills `error` through the comma expression and returns false. A T other than string
// or bool goes to the integer branch.
template <class T>
bool take(const json& o, const char* key, std::optional<T>& out, std::string& error) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return error = std::string("\"") + key + "\" metin olmalı", false;
        out = it->get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return error = std::string("\"") + key + "\" doğru/yanlış olmalı", false;
        out = it->get<bool>();
    } else {
        if (!it->is_number_integer()) return error = std::string("\"") + key + "\" tam sayı olmalı", false;
        out = it->get<std::int64_t>();
    }
    return true;
}

// Reads one list of device rules. The rules gather in a local list, so `out` stays unset when one
// of them is faulty. An empty array still sets `out`, which keeps "no rules" apart from "key not
// given".
bool take_rules(const json& o, const char* key, std::optional<std::vector<DeviceRuleText>>& out, std::string& error) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_array()) return error = std::string("\"") + key + "\" liste olmalı", false;
    std::vector<DeviceRuleText> rules;
    for (const json& item : *it) {
        DeviceRuleText r;
        if (item.is_array()) {
            // The pair needs both places, though the label may be null: ["ab", null] is accepted,
            // ["ab"] is not.
            if (item.size() != 2 || !item[0].is_string() || !(item[1].is_string() || item[1].is_null())) {
                return error = "cihaz kaydı geçersiz", false;
            }
            r.fingerprint_hex = item[0].get<std::string>();
            if (item[1].is_string()) r.label = item[1].get<std::string>();
        } else if (item.is_object()) {
            auto fp = item.find("fingerprint_hex");
            if (fp == item.end() || !fp->is_string()) return error = "cihaz kaydında \"fingerprint_hex\" yok", false;
            r.fingerprint_hex = fp->get<std::string>();
            auto label = item.find("label");
            if (label != item.end() && !label->is_null()) {
                if (!label->is_string()) return error = "cihaz kaydında \"label\" metin olmalı", false;
                r.label = label->get<std::string>();
            }
        } else {
            return error = "cihaz kaydı geçersiz", false;
        }
        rules.push_back(std::move(r));
    }
    out = std::move(rules);
    return true;
}

}  // namespace

base::Result<SettingsInput, std::string> read_settings_input(const json& o) {
    // Runs over the whole payload, so a fraction under an unknown key is refused as well.
    if (auto fault = number_fault(o)) return base::Err{std::move(*fault)};
    if (!o.is_object()) return base::Err{std::string("ayarlar bir nesne olmalı")};
    SettingsInput in;
    std::string error;
    std::optional<std::string> quality;
    // The && chain stops at the first faulty key, so `error` holds the message for that key, in
    // the order written here and not in the form's order.
    const bool read = take(o, "port", in.port, error) && take(o, "host_name", in.host_name, error) &&
                      take(o, "viewer_name", in.viewer_name, error) && take(o, "monitor_index", in.monitor_index, error) &&
                      take(o, "quality", quality, error) && take(o, "file_sharing", in.file_sharing, error) &&
                      take(o, "share_dir", in.share_dir, error) && take(o, "bind_addr", in.bind_addr, error) &&
                      take(o, "allowlist_enabled", in.allowlist_enabled, error) &&
                      take_rules(o, "allowed_devices", in.allowed_devices, error) &&
                      take_rules(o, "blocked_devices", in.blocked_devices, error) &&
                      take(o, "internet_enabled", in.internet_enabled, error) &&
                      take(o, "rendezvous_server", in.rendezvous_server, error) &&
                      take(o, "rendezvous_fingerprint", in.rendezvous_fingerprint, error);
    if (!read) return base::Err{error};
    // The names match exactly, in lower case; without the key in.quality stays unset.
    if (quality) {
        if (*quality == "low") in.quality = VideoQuality::Low;
        else if (*quality == "balanced") in.quality = VideoQuality::Balanced;
        else if (*quality == "high") in.quality = VideoQuality::High;
        else return base::Err{std::string("\"quality\" bilinmeyen değer: ") + *quality};
    }
    return in;
}

}  // namespace ryn::app::settings
