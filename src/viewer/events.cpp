/*
 * Supplies the fixed texts that go with viewer events, and two helpers that wrap an event and hand
 * it to a sink. A connect step becomes a token or a sentence through a switch; the host's input
 * status becomes both through a table. The text functions keep no state, and the views they return
 * point at literals, so they stay valid for the whole run.
 */
#include "viewer/events.hpp"

namespace ryn::viewer {

// Each token is spelled like its enumerator. The switch has no default label, so a compiler that
// warns about unhandled enumerators can point out a new step; the empty text at the end is for a
// value outside the enumerators.
std::string_view connect_step_text(ConnectStep step) {
    switch (step) {
        case ConnectStep::resolving: return "resolving";
        case ConnectStep::connecting: return "connecting";
        case ConnectStep::trying_known_address: return "trying_known_address";
        case ConnectStep::contacting_server: return "contacting_server";
        case ConnectStep::looking_up: return "looking_up";
        case ConnectStep::trying_local: return "trying_local";
        case ConnectStep::trying_direct: return "trying_direct";
        case ConnectStep::trying_relay: return "trying_relay";
        case ConnectStep::reached: return "reached";
        case ConnectStep::waiting_approval: return "waiting_approval";
        case ConnectStep::retrying_full_host: return "retrying_full_host";
    }
    return "";
}

// Keep this in line with connect_step_text: a step added to only one of the two switches gets an
// empty text from the other.
std::string_view connect_step_message(ConnectStep step) {
    switch (step) {
        case ConnectStep::resolving: return "Bilgisayarın adresi aranıyor…";
        case ConnectStep::connecting: return "Karşı bilgisayara bağlanılıyor…";
        case ConnectStep::trying_known_address: return "Son bilinen adres deneniyor…";
        case ConnectStep::contacting_server: return "İnternet sunucusuna bağlanılıyor…";
        case ConnectStep::looking_up: return "Karşı bilgisayar aranıyor…";
        case ConnectStep::trying_local: return "Aynı ağ üzerinden deneniyor…";
        case ConnectStep::trying_direct: return "Doğrudan bağlantı deneniyor…";
        case ConnectStep::trying_relay: return "Aktarıcı üzerinden bağlanılıyor…";
        case ConnectStep::reached: return "Karşı bilgisayara ulaşıldı.";
        case ConnectStep::waiting_approval: return "Karşı tarafın onayı bekleniyor…";
        case ConnectStep::retrying_full_host: return "Karşı bilgisayar şu anda çok meşgul; birazdan yeniden deneniyor…";
    }
    return "";
}

// The route is passed on unchecked, so giving one only for the reached step is up to the caller.
void emit_connect_progress(EventSink& sink, ConnectStep step, std::optional<session::ConnectRoute> route) {
    (void)sink.emit(ConnectProgress{step, route});
}

// Taken by value so that the strings can be moved into the variant the sink reads. Unlike
// emit_connect_progress, this hands the sink's result back.
base::Status<std::string> emit_viewer_state(EventSink& sink, ViewerStateEvent event) {
    return sink.emit(std::move(event));
}

// With ok set, the reason is ignored and the view carries neither token nor sentence.
InputStatusView map_input_status(bool ok, std::string_view reason) {
    if (ok) return InputStatusView{true, std::nullopt, ""};
    struct Row {
        std::string_view token;
        std::string_view message;
    };
    static constexpr Row rows[] = {
        {"blocked",
         "Karşı bilgisayar şu anda fare ve klavyenizi kabul etmiyor. Orada kilit ekranı ya da yönetici "
         "parola penceresi açık olabilir; karşıdaki kişinin bunu geçmesi gerekir."},
        {"capture_failed",
         "Karşı bilgisayar ekran görüntüsü alamıyor; görüntü geri gelene kadar fare ve klavyeniz de uygulanmaz."},
        {"unsupported", "Karşı bilgisayarda uzaktan fare ve klavye kullanılamıyor; yalnızca ekranı görebilirsiniz."},
        {"unavailable",
         "Karşı bilgisayar şu anda fare ve klavyenizi uygulayamıyor. Sorun sürerse bağlantıyı kesip yeniden bağlanın."},
        {"elevated_window",
         "Karşı bilgisayarda yönetici olarak açılmış bir pencere önde. Fare ve klavyeniz o pencerede çalışmaz; "
         "karşıdaki kişi pencereyi kapatabilir ya da başka bir pencereye geçebilir."},
    };
    // The match is exact and case-sensitive: "blocked" finds its row, "Blocked" does not.
    for (const auto& row : rows)
        if (row.token == reason) return InputStatusView{false, std::string(row.token), std::string(row.message)};
    // An unknown word is not passed on; it becomes "other", so a refused status carries either a
    // token from the table or this one.
    return InputStatusView{false, std::string("other"),
                           std::string("Karşı bilgisayar şu anda fare ve klavyenizi uygulayamıyor.")};
}

std::string_view default_refusal_text() { return "Karşı bilgisayar bağlantıyı kabul etmedi."; }

}  // namespace ryn::viewer
