/*
 * Waits on a timer, then asks hosting to start sharing and reports the outcome. The pending
 * handler and the returned function both hold the timer, so it outlives this call.
 */
#include "app/shell/update_startup.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "logs/text_log.hpp"

namespace ryn::app::shell {

std::function<void()> start_resume_after_update(asio::io_context& runtime, std::shared_ptr<AppState> state,
                                                std::function<void(const std::string&, const std::string&)> notify,
                                                std::chrono::milliseconds delay) {
    auto timer = std::make_shared<asio::steady_timer>(runtime, delay);
    timer->async_wait([timer, state, notify](std::error_code ec) {
        // A cancelled wait arrives here with an error code. The exiting flag covers the case where
        // the wait ended normally but shutdown had already begun.
        if (ec || state->exiting.load()) return;
        state->hosting->start_sharing([state, notify](std::optional<wire::CommandError> refused) {
            // An empty optional means that sharing started.
            if (!refused) {
                const std::string text = "güncelleme sonrası paylaşım yeniden açıldı";
                logs::log_line(logs::kAppLog, text);
                audit::audit_insert(*state->audit,
                             audit::AuditRowInput{"paylasim_surduruldu", "uygulama", std::nullopt, std::nullopt, text});
                return;
            }
            logs::log_line(logs::kAppLog, "güncelleme sonrası paylaşım yeniden açılamadı: " + refused->message + " (" + refused->kind + ")");
            if (notify) notify("paylasim_surdurulemedi", "Güncelleme sonrası paylaşım yeniden açılamadı: " + refused->message);
        });
    });
    // A timer must not be used from several threads at once, so the cancel is posted to its own
    // executor. Once the wait is over, cancelling does not undo a started sharing.
    return [timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); };
}

}  // namespace ryn::app::shell
