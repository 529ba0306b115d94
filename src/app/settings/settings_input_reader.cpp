#include "app/settings/settings_input_reader.hpp"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace ryn::app::settings {

namespace {

using json = nlohmann::json;

// Builds a JSON value like the library's own reader, but refuses a key given twice in one object
// and any number with a fraction or an exponent or outside the signed 64-bit range.
class StrictBuilder {
public:
    json root;
    std::string error;

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) {
        if (v > static_cast<json::number_unsigned_t>(INT64_MAX)) return fail("sayı çok büyük");
        return put(json(static_cast<std::int64_t>(v)));
    }
    bool number_float(json::number_float_t, const json::string_t&) { return fail("tam sayı bekleniyordu"); }
    bool string(json::string_t& v) { return put(json(std::move(v))); }
    bool binary(json::binary_t&) { return fail("beklenmeyen değer"); }
    bool start_object(std::size_t) {
        if (!put(json::object())) return false;
        keys_.emplace_back();
        return true;
    }
    bool key(json::string_t& k) {
        if (!keys_.back().insert(k).second) return fail("\"" + k + "\" anahtarı iki kez verilmiş");
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() {
        keys_.pop_back();
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (!put(json::array())) return false;
        keys_.emplace_back();
        return true;
    }
    bool end_array() {
        keys_.pop_back();
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (error.empty()) error = ex.what();
        return false;
    }

private:
    bool fail(std::string text) {
        if (error.empty()) error = std::move(text);
        return false;
    }
    // Places a value in its parent; containers become the new parent.
    bool put(json value) {
        const bool container = value.is_object() || value.is_array();
        json* slot = nullptr;
        if (stack_.empty()) {
            root = std::move(value);
            slot = &root;
        } else if (stack_.back()->is_object()) {
            slot = &(*stack_.back())[pending_key_];
            *slot = std::move(value);
        } else {
            stack_.back()->push_back(std::move(value));
            slot = &stack_.back()->back();
        }
        if (container) stack_.push_back(slot);
        return true;
    }

    std::vector<json*> stack_;
    std::vector<std::set<std::string>> keys_;
    std::string pending_key_;
};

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

bool take_rules(const json& o, const char* key, std::optional<std::vector<DeviceRule>>& out, std::string& error) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_array()) return error = std::string("\"") + key + "\" liste olmalı", false;
    std::vector<DeviceRule> rules;
    for (const json& item : *it) {
        DeviceRule r;
        if (item.is_array()) {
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

base::Result<SettingsInput, std::string> parse_settings_input_json(std::string_view text) {
    StrictBuilder builder;
    bool ok = false;
    try {
        ok = json::sax_parse(text, &builder, json::input_format_t::json, true, false);
    } catch (const std::exception& e) {
        return base::Err{std::string(e.what())};
    }
    if (!ok) return base::Err{builder.error};
    const json& o = builder.root;
    if (!o.is_object()) return base::Err{std::string("ayarlar bir nesne olmalı")};
    SettingsInput in;
    std::string error;
    std::optional<std::string> quality;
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
    if (quality) {
        if (*quality == "low") in.quality = VideoQuality::Low;
        else if (*quality == "balanced") in.quality = VideoQuality::Balanced;
        else if (*quality == "high") in.quality = VideoQuality::High;
        else return base::Err{std::string("\"quality\" bilinmeyen değer: ") + *quality};
    }
    return in;
}

}  // namespace ryn::app::settings
