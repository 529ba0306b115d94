/*
 * Fetches the update manifest and turns its JSON into an UpdateManifest. fetch_update_manifest
 * checks the address and the presence of signing keys before any request, collects the body in
 * memory up to a limit, and hands it to read_manifest_body. A manifest newer than the running
 * version must then pass the signature check. Errors come back as text for the user, with
 * technical detail going to the log.
 */
#include "updater/manifest.hpp"

#include <nlohmann/json.hpp>

#include "logs/text_log.hpp"
#include "wire/text_clean.hpp"
#include "updater/https_client.hpp"
#include "updater/signature.hpp"
#include "updater/versions.hpp"

namespace ryn::updater {

namespace {

using nlohmann::json;

// One UTF-8 character at `i`; invalid bytes read as U+FFFD, one byte each.
char32_t next_char(std::string_view s, std::size_t& i) {
    // Needs i < s.size(). Every path moves i on by at least one byte, which is what lets the loop
    // in clean_notes end.
    const auto b = static_cast<unsigned char>(s[i]);
    // The top bits of the first byte give the length: 110 means 2, 1110 means 3, 11110 means 4. A
    // stray continuation byte gives 0 and is treated as invalid, like a sequence cut off by the
    // end of the text.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // The mask strips the length bits, and each further byte adds six bits. For C3 A9: 0xC3 & 0x1F
    // is 3, then 3 << 6 | 0x29 is 0xE9.
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        // Only the first byte is given up, so the byte that broke the sequence is looked at again
        // as a possible start.
        if ((c & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

// The reverse of next_char: 0xE9 becomes C3 A9, and the replacement character U+FFFD takes the
// three-byte branch as EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A text field: a string that is not blank, trimmed.
std::optional<std::string> text_field(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    std::string_view t = wire::trim_white_space(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Accepts a JSON integer or a string of decimal digits. Anything else, a fraction or a negative
// number included, counts as no size and does not make the manifest invalid.
std::optional<std::uint64_t> size_field(const json& obj) {
    auto it = obj.find("size");
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v);
    }
    if (!it->is_string()) return std::nullopt;
    std::string_view t = wire::trim_white_space(it->get_ref<const std::string&>());
    // One leading plus is allowed, so "+42" reads as 42; "+" alone is left empty and "++42" fails
    // at the second sign.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since the product could wrap. With v = 1844674407370955161 a
        // next digit of 5 just reaches UINT64_MAX and is accepted, while 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

// The limit of 2000 counts characters kept, not bytes, so the cut never splits a character and
// dropped ones use up nothing.
std::string clean_notes(std::string_view text) {
    std::string out;
    std::size_t kept = 0;
    std::size_t i = 0;
    while (i < text.size() && kept < 2000) {
        const char32_t cp = next_char(text, i);
        // Line feeds stay; other control characters go, tab, DEL and the range 0x80 to 0x9F among
        // them. "a\r\nb" therefore becomes "a\nb".
        const bool keep = cp == U'\n' || (cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F));
        if (!keep) continue;
        append_utf8(out, cp);
        ++kept;
    }
    return out;
}

// Splits the message in two: the detail goes to the log, and the caller gets the general text to
// show.
std::string report_invalid_manifest(const std::string& detail) {
    logs::log_line(logs::kAppLog, "güncelleme: manifest geçersiz: " + detail);
    return kUnreadableText;
}

// Has three outcomes: an error for a malformed body, an empty optional when no version is given,
// and a manifest otherwise.
base::Result<std::optional<UpdateManifest>, std::string> read_manifest_body(std::string_view body) {
    json value;
    try {
        value = json::parse(body);
    } catch (const json::exception& e) {
        return base::Err{std::string("JSON değil: ") + e.what()};
    }
    if (!value.is_object()) return base::Err{std::string("JSON nesnesi değil")};
    auto version_text = text_field(value, "version");
    if (!version_text) {
        auto it = value.find("version");
        // A version that is absent, null or a blank string means there is no manifest to report,
        // but a number or another type is an error.
        if (it != value.end() && !it->is_null() && !it->is_string()) return base::Err{std::string("sürüm metin değil")};
        return std::optional<UpdateManifest>{};
    }
    std::string version = *version_text;
    // Every leading "v" is dropped before the check, so "v1.2.3" and "vv1.2.3" both become
    // "1.2.3".
    std::size_t v = 0;
    while (v < version.size() && version[v] == 'v') ++v;
    version.erase(0, v);
    if (!is_valid_version(version)) return base::Err{"geçersiz sürüm biçimi: " + wire::clean_single_line(version, 40)};

    // From here on a missing or mistyped field just stays empty; none of them makes the body
    // invalid.
    UpdateManifest m;
    m.version = version;
    m.size = size_field(value);
    m.location = text_field(value, "url");
    // "path" is used only when "url" gives nothing, which includes a blank one, as text_field
    // treats blank as missing.
    if (!m.location) m.location = text_field(value, "path");
    m.sha256 = text_field(value, "sha256");
    m.sha512 = text_field(value, "sha512");
    m.sig = text_field(value, "sig");
    if (auto notes = text_field(value, "notes")) m.notes = clean_notes(*notes);
    return std::optional<UpdateManifest>{std::move(m)};
}

base::Result<ManifestFetch, std::string> fetch_update_manifest(const UpdaterConfig& config) {
    auto url = check_update_url(config.manifest_url, config.allow_loopback_http);
    if (!url) return base::Err{std::string(url.error() == UrlRefusal::Insecure ? kInsecureUrlText : kInvalidUrlText)};

    // Without a publisher key nothing of a manifest could be trusted: do not even ask.
    if (config.signing_keys.empty()) {
        logs::log_line(logs::kAppLog, "güncelleme: bu derlemede imza anahtarı yok; güncelleme bilgisi kabul edilmedi");
        return base::Err{std::string(kNoSigningKeysText)};
    }

    HttpsOptions options;
    options.timeout = config.manifest_timeout;
    options.allow_http = config.allow_loopback_http;
    options.trust_anchors = config.trust_anchors;
    // Stays 0 until the headers arrive, and the checks after the transfer rely on what the handler
    // stored.
    long status = 0;
    bool too_large = false;
    std::string body;
    HttpsHandlers handlers;
    // The status is stored before it is judged: a 404 stops the transfer here, yet its number is
    // still there for the message below.
    handlers.on_headers = [&](long s, std::optional<std::uint64_t>) {
        status = s;
        return s >= 200 && s <= 299;
    };
    handlers.on_body = [&](std::span<const std::uint8_t> chunk) {
        body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        // Checked after appending, so body can exceed the limit by part of one chunk; a body of
        // exactly kManifestLimit bytes is accepted.
        if (body.size() > kManifestLimit) {
            too_large = true;
            return false;
        }
        return true;
    };
    auto sent = https_get(url->url, options, handlers);
    // Stopped has no branch here on purpose of the flow: it means one of the two handlers returned
    // false, and status and too_large tell below which one.
    if (!sent) {
        const HttpsFailure& f = sent.error();
        if (f.kind == HttpsFailure::Build) {
            logs::log_line(logs::kAppLog, "güncelleme: HTTP istemcisi kurulamadı: " + f.text);
            return base::Err{std::string(kUnreachableText)};
        }
        if (f.kind == HttpsFailure::Request) {
            logs::log_line(logs::kAppLog, "güncelleme: sunucuya ulaşılamadı: " + f.text);
            return base::Err{std::string(kUnreachableText)};
        }
        if (f.kind == HttpsFailure::Read) {
            logs::log_line(logs::kAppLog, "güncelleme: manifest okunamadı: " + f.text);
            return base::Err{std::string(kUnreachableText)};
        }
    }
    // https_get does not follow redirects, so a 3xx arrives here as the final status and gets its
    // own text.
    if (status >= 300 && status <= 399) return base::Err{std::string(kRedirectText)};
    if (status < 200 || status > 299) {
        return base::Err{"Güncelleme sunucusu şu anda yanıt veremiyor (HTTP " + std::to_string(status) +
                   "). Daha sonra yeniden deneyin."};
    }
    if (too_large) return base::Err{std::string(kUnreadableText)};

    auto read = read_manifest_body(body);
    if (!read) return base::Err{report_invalid_manifest(read.error())};
    ManifestFetch out{std::move(*url), std::move(*read)};
    // An older or equal version, or a body without a version, is returned without reaching the
    // signature check. verify_update_signature gives a text only on failure, and that text becomes
    // the error.
    if (out.manifest && is_newer_manifest(out.manifest->version, config.current_version)) {
        if (auto failed = verify_update_signature(config.signing_keys, *out.manifest)) return base::Err{std::move(*failed)};
    }
    return out;
}

}  // namespace ryn::updater
