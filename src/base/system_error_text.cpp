#include "base/system_error_text.hpp"

#include <asio/error_code.hpp>

#include <cerrno>
#include <cstring>

namespace ryn::base {

std::optional<std::string_view> common_error_text(int errno_value) {
    switch (errno_value) {
    case EADDRINUSE: return "adres ya da bağlantı noktası başka bir program tarafından kullanılıyor";
    case EADDRNOTAVAIL: return "bu adres bu bilgisayarda yok";
    case EACCES:
    case EPERM: return "bu işlem için izniniz yok";
    case ENOSPC: return "diskte boş yer kalmadı";
    case EDQUOT: return "disk kotanız doldu";
    case ENOENT: return "dosya ya da klasör bulunamadı";
    case ECONNREFUSED: return "karşı taraf bağlantıyı kabul etmedi";
    case ENETUNREACH: return "ağa ulaşılamıyor";
    case EHOSTUNREACH: return "karşı bilgisayara ulaşılamıyor";
    case EROFS: return "disk yalnızca okunabilir";
    default: return std::nullopt;
    }
}

std::string system_error_text(int errno_value) {
    if (auto text = common_error_text(errno_value)) return std::string(*text);
    return std::strerror(errno_value);
}

std::string system_error_text(const std::error_code& error) {
    // The system's codes carry errno values on Linux, whichever of the three categories (the
    // standard library's two, the network library's own) raised them; codes of other categories
    // (name lookup, TLS) keep their own text.
    const std::error_category& category = error.category();
    if (category == std::generic_category() || category == std::system_category() ||
        category == asio::system_category()) {
        if (auto text = common_error_text(error.value())) return std::string(*text);
    }
    return error.message();
}

}  // namespace ryn::base
