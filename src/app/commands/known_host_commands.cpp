/*
 * Removes one known host on the calling thread, and supplies the two error answers, internal and
 * invalid fingerprint, that the coroutine variant in the header also returns.
 */
#include "app/commands/known_host_commands.hpp"

namespace ryn::app::commands {

CommandError command_internal_error(identity::SettingsAccess& app, std::string_view error_text) {
    app.log_line("uygulama.log", "iç hata: " + std::string(error_text));
    return CommandError{"internal", "Beklenmeyen bir sorun oluştu. Uygulamayı kapatıp yeniden açmayı deneyin."};
}

CommandError invalid_fingerprint_error() { return CommandError{"invalid", "Cihazın kimlik bilgisi geçersiz."}; }

base::Result<std::string, CommandError> known_host_remove(identity::SettingsAccess& app, std::string_view fingerprint_hex) {
    // An unreadable fingerprint returns here, before the settings access is used, so a bad
    // argument removes nothing.
    auto fingerprint = identity::read_fingerprint_argument(fingerprint_hex);
    if (!fingerprint) return base::Err{invalid_fingerprint_error()};
    auto rows = identity::remove_known_host_blocking(app, *fingerprint);
    if (!rows) return base::Err{std::move(rows).error()};
    return identity::write_known_host_views_json(*rows);
}

}  // namespace ryn::app::commands
