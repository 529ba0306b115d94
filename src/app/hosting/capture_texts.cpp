/*
 * Translates a capture failure kind into a Turkish sentence for the user and into a short fixed
 * code for the front end. Both switches list the same nine kinds, so a new kind needs a case in
 * each. Neither has a default label: a value outside the list drops out of the switch and gets the
 * answer of the internal failure.
 */
#include "app/hosting/capture_texts.hpp"

namespace ryn::app::hosting {

using media::source::CaptureFailureKind;

// The views returned point at string literals, so they stay valid for the whole run and a caller
// may keep them without copying.
std::string_view capture_failure_message(CaptureFailureKind kind) {
    switch (kind) {
    // Despite the name of this kind, the text concerns the libx264 H.264 encoder and names the
    // packages to install.
    case CaptureFailureKind::MediaFoundationMissing:
        return "Bu bilgisayarda H.264 video kodlayıcısı (libx264) kurulu değil. Ekranı paylaşabilmek için \"libavcodec59\" "
               "ve \"libx264-164\" paketleri kurulmalı.";
    case CaptureFailureKind::CaptureUnsupported:
        return "Bu masaüstü ekran paylaşımını desteklemiyor. MIT-SHM ve RandR 1.5 eklentileri olan bir X11 oturumu gerekiyor.";
    case CaptureFailureKind::NoMonitor:
        return "Paylaşılacak ekran bulunamadı. Ayarlardan başka bir ekran seçip yeniden deneyin.";
    case CaptureFailureKind::MonitorLost:
        return "Paylaşılan ekran kapandı ya da bağlantısı kesildi. Paylaşımı yeniden başlatın.";
    case CaptureFailureKind::ResolutionUnsupported:
        return "Bu ekranın çözünürlüğü paylaşım için çok yüksek. Ekran çözünürlüğünü düşürüp yeniden deneyin.";
    case CaptureFailureKind::Encoder:
        return "Ekran görüntüsü gönderime hazırlanamadı. Paylaşımı yeniden başlatmayı deneyin.";
    case CaptureFailureKind::Capture: return "Ekran görüntüsü alınamadı. Paylaşımı yeniden başlatmayı deneyin.";
    case CaptureFailureKind::Internal:
        return "Ekran paylaşımında beklenmeyen bir sorun oluştu. Paylaşımı yeniden başlatın.";
    case CaptureFailureKind::UnsupportedPlatform: return "Ekran paylaşımı yalnızca X11 masaüstünde çalışır.";
    }
    return "Ekran paylaşımında beklenmeyen bir sorun oluştu. Paylaşımı yeniden başlatın.";
}

// These strings are identifiers, not wording: the front end receives them as the notice's kind, so
// changing one changes what it has to match.
std::string_view capture_failure_code(CaptureFailureKind kind) {
    switch (kind) {
    case CaptureFailureKind::MediaFoundationMissing: return "media_foundation_missing";
    case CaptureFailureKind::CaptureUnsupported: return "capture_unsupported";
    case CaptureFailureKind::NoMonitor: return "no_monitor";
    case CaptureFailureKind::MonitorLost: return "monitor_lost";
    case CaptureFailureKind::ResolutionUnsupported: return "resolution_unsupported";
    case CaptureFailureKind::Encoder: return "encoder";
    case CaptureFailureKind::Capture: return "capture";
    case CaptureFailureKind::Internal: return "internal";
    case CaptureFailureKind::UnsupportedPlatform: return "unsupported_platform";
    }
    return "internal";
}

}  // namespace ryn::app::hosting
