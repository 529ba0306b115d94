#pragma once
// Which folder may be offered to viewers. Refused: a text that is not a full folder path, the
// root of the file system or any path with "..", and any folder whose sharing would expose the
// user's personal or secret files: the home folder itself (or a folder holding it), the program's
// data folder (either way round), and the folders that hold keys and passwords (~/.ssh,
// ~/.gnupg, the keyrings folder, the folder of the program's master key) together with any
// folder that holds one of them. Symbolic links are followed before comparing, so a link cannot
// lead around the rules.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "wire/command_error.hpp"

namespace ryn::app::settings {

struct ShareDirContext {
    std::filesystem::path data_dir;
    std::filesystem::path home;                   // empty: not known
    std::vector<std::filesystem::path> secret_dirs;  // folders never shared, nor anything holding them
};

// The context of the running user: $HOME, its key and password folders, and the master key folder.
ShareDirContext share_dir_context(const std::filesystem::path& data_dir);

// The accepted folder text (trimmed, otherwise as typed), or the "invalid" command error.
base::Result<std::string, wire::CommandError> validate_share_dir(std::string_view text, const ShareDirContext& context);

namespace share_dir_text {
inline constexpr const char* kNotFullPath = "Paylaşım klasörü için tam bir klasör yolu seçin (ör. /home/ayse/Paylasim).";
inline constexpr const char* kWholeDrive =
    "Kök klasörün (/) tamamı paylaşılamaz. Bunun yerine onun içinde bir klasör seçin.";
inline constexpr const char* kProtected =
    "Bu klasör paylaşılamaz: içinde kişisel ya da uygulamaya ait gizli dosyalar var. Yalnızca paylaşmak istediğiniz "
    "dosyaları koyacağınız ayrı bir klasör seçin.";
}  // namespace share_dir_text

}  // namespace ryn::app::settings
