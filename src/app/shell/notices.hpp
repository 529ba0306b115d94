#pragma once
// Start-up notices: what went wrong at start-up that the user should know, in the order found.

#include <string>

namespace ryn::app::shell {

struct AppNotice {
    std::string kind;
    std::string message;
    friend bool operator==(const AppNotice&, const AppNotice&) = default;
};

namespace notice {
inline constexpr const char* kIdentityRenewed = "identity_renewed";
inline constexpr const char* kAuditRecreated = "audit_recreated";
inline constexpr const char* kAuditVolatile = "audit_volatile";
inline constexpr const char* kAuditUnavailable = "audit_unavailable";
inline constexpr const char* kCrashed = "crashed";
inline constexpr const char* kSettingsRestored = "settings_restored";
inline constexpr const char* kSettingsUnavailable = "settings_unavailable";
inline constexpr const char* kPinUnreadable = "pin_unreadable";
inline constexpr const char* kSettingsDamaged = "settings_damaged";
}  // namespace notice

// The fixed message of a notice kind ("crashed" is composed from the crash report instead).
const char* notice_message(const std::string& kind);

}  // namespace ryn::app::shell
