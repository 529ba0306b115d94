#pragma once
// Fetching and reading the update server's manifest: HTTPS only, no redirects, at most 262,144
// bytes, the fields read by their rules, and a newer manifest's signature checked before any of
// it is used.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "updater/update_manifest.hpp"
#include "updater/update_url.hpp"
#include "updater/updater_config.hpp"
#include "base/result.hpp"

namespace ryn::updater {

inline constexpr std::size_t kManifestLimit = 262144;

inline constexpr const char* kUnreachableText = "Güncelleme sunucusuna ulaşılamadı. İnternet bağlantınızı kontrol edin.";
inline constexpr const char* kInsecureUrlText = "Güncelleme adresi güvenli değil (HTTPS değil); güncelleme indirilmedi.";
inline constexpr const char* kInvalidUrlText = "Güncelleme adresi geçersiz; güncelleme indirilmedi.";
inline constexpr const char* kRedirectText =
    "Güncelleme sunucusu başka bir adrese yönlendirdi; güvenlik nedeniyle izlenmedi.";
inline constexpr const char* kUnreadableText = "Güncelleme bilgisi okunamadı. Daha sonra yeniden deneyin.";

struct ManifestFetch {
    ParsedUrl manifest_url;
    std::optional<UpdateManifest> manifest;  // none: the manifest names no version
};

base::Result<ManifestFetch, std::string> fetch_update_manifest(const UpdaterConfig& config);

// Reads a received body (steps after the transfer): the manifest, none for no version
// information, or the detail of an invalid manifest.
base::Result<std::optional<UpdateManifest>, std::string> read_manifest_body(std::string_view body);

// Keeps line feeds and every character from U+0020 on except U+007F-U+009F, drops the rest,
// stops after 2000 kept characters.
std::string clean_notes(std::string_view text);

// Logs "güncelleme: manifest geçersiz: " + detail and answers the user text.
std::string report_invalid_manifest(const std::string& detail);

}  // namespace ryn::updater
