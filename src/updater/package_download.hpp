#pragma once
// One package transfer: streamed into its partial file through SHA-256 and SHA-512 while it is
// written, progress reported in whole percents, the file made durable, then accepted only when
// its size, its Debian package form and every digest the manifest gave agree.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/updater_config.hpp"
#include "base/result.hpp"

namespace ryn::updater {

inline constexpr std::uint64_t kPackageLimit = 262144000;

inline constexpr const char* kDownloadFailedText =
    "Güncelleme indirilemedi. İnternet bağlantınızı kontrol edip yeniden deneyin.";
inline constexpr const char* kDiskText =
    "Güncelleme diske kaydedilemedi. Diskte boş yer olduğunu kontrol edip yeniden deneyin.";
inline constexpr const char* kTooLargeText = "Güncelleme paketi beklenenden çok büyük; indirilmedi.";
inline constexpr const char* kGrewText = "Güncelleme paketi beklenenden büyük; indirme durduruldu.";
inline constexpr const char* kVerifyFailedText =
    "İndirilen güncelleme doğrulanamadı (dosya bozuk ya da değiştirilmiş); silindi. Yeniden deneyin; sorun sürerse "
    "Molvenia ile iletişime geçin.";
inline constexpr const char* kPackageRedirectText =
    "Güncelleme paketi başka bir adrese yönlendirildi; güvenlik nedeniyle indirilmedi.";

struct PackageExpectation {
    std::string version;  // the Debian package's Version field must equal it
    std::optional<std::uint64_t> size;
    std::optional<std::vector<std::uint8_t>> sha256;  // 32 bytes
    std::optional<std::vector<std::uint8_t>> sha512;  // 64 bytes
};

// The SHA-256 of the whole body, or the user text of the failure (its log line written).
base::Result<std::array<std::uint8_t, 32>, std::string> download_update_package(const UpdaterConfig& config,
                                                                         const std::string& url,
                                                                         const std::filesystem::path& partial,
                                                                         const PackageExpectation& expect);

}  // namespace ryn::updater
