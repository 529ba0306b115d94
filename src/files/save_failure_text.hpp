#pragma once
// Why a received file could not be saved, in the user's words. A full disk and a folder that may
// not be written are the two causes a user can act on (free space, pick another folder or fix its
// rights); both name the folder. Any other cause keeps the plain sentence.

#include <string>
#include <string_view>

namespace ryn::files {

enum class SaveFailureCause { Other, DiskFull, NoPermission };

// ENOSPC and EDQUOT: the disk is full; EACCES, EPERM and EROFS: the folder may not be written.
SaveFailureCause save_failure_cause(int error);

// `sentence` ("Dosya ... kaydedilemedi.") unchanged for no known cause; otherwise its words up to
// the full stop, then the cause with `folder` in quotation marks:
//   Dosya bu bilgisayara kaydedilemedi: "/home/ayse/İndirilenler" klasörünün bulunduğu diskte yer kalmadı.
//   Dosya bu bilgisayara kaydedilemedi: "/home/ayse/İndirilenler" klasörüne yazma izni yok.
std::string save_failure_text(std::string_view sentence, int error, std::string_view folder);

}  // namespace ryn::files
