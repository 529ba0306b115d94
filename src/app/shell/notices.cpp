/*
 * Looks up the fixed user text for a start-up notice kind through a chain of string comparisons,
 * with an empty string when nothing matches.
 */
#include "app/shell/notices.hpp"

namespace ryn::app::shell {

// The result points at a string literal, so it stays valid for the whole run and the caller must
// not free it.
const char* notice_message(const std::string& kind) {
    if (kind == notice::kIdentityRenewed) {
        return "Bu bilgisayarın kimlik dosyası okunamadığı için yeni bir kimlik oluşturuldu. Cihaz numaranız değişti. "
               "Bu bilgisayara daha önce bağlananlar ilk bağlantıda \"kimlik değişti\" uyarısı görecek; yeni numarayı "
               "ve parmak izini onlarla paylaşın.";
    }
    // The three audit texts differ in what survives: here logging goes on in a new file, with
    // kAuditVolatile records last until the application closes, and with kAuditUnavailable nothing
    // is recorded.
    if (kind == notice::kAuditRecreated) {
        return "Olay kayıtları dosyası bozuk olduğu için yeni bir kayıt başlatıldı. Eski dosya silinmedi; uygulamanın "
               "veri klasöründe duruyor.";
    }
    if (kind == notice::kAuditVolatile) {
        return "Olay kayıtları diske yazılamıyor. Kayıtlar yalnızca uygulama kapanana kadar tutulacak. Diskte boş yer "
               "olduğunu kontrol edin.";
    }
    if (kind == notice::kAuditUnavailable) {
        return "Olay kayıtları tutulamıyor: kayıt bileşeni başlatılamadı. Bağlantılar ve dosya aktarımları kayda "
               "geçmeyecek. Bilgisayarı yeniden başlatıp uygulamayı yeniden açın.";
    }
    if (kind == notice::kSettingsRestored) {
        return "Ayar dosyası bulunamadığı ya da okunamadığı için son yedekten geri yüklendi. Ayarlarınızı (özellikle "
               "erişim kodunu ve izin/engel listelerini) gözden geçirin.";
    }
    // Unlike kSettingsDamaged, where the text says the old values are gone, here they may still be
    // on disk, so the text warns that saving now overwrites them.
    if (kind == notice::kSettingsUnavailable) {
        return "Ayar dosyası şu anda okunamıyor (başka bir program kullanıyor olabilir). Uygulama bu açılışta "
               "başlangıç ayarlarıyla çalışıyor ve paylaşım açılamaz. Uygulamayı kapatıp yeniden açmayı deneyin. "
               "Ayarları şimdi kaydederseniz eski ayarlarınızın (erişim kodu dahil) üzerine yazılır.";
    }
    if (kind == notice::kPinUnreadable) {
        return "Kayıtlı erişim kodu (PIN) bu kullanıcı hesabıyla okunamadı. Ayarlar'dan kodu yeniden belirleyene ya da "
               "kaldırana kadar paylaşım açılamaz.";
    }
    if (kind == notice::kSettingsDamaged) {
        return "Ayar dosyası okunamadığı için ayarlar başlangıç değerlerine döndü; erişim kodu (PIN) ve kayıtlı "
               "bilgisayarlar silindi. Paylaşımı açmadan önce Ayarlar'ı gözden geçirip kaydedin.";
    }
    // Unknown kinds and "crashed" end here with an empty text, never a null pointer, so the result
    // can be put straight into a std::string.
    return "";
}

}  // namespace ryn::app::shell
