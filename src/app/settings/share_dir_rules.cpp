/*
 * Decides whether a folder may be offered for sharing. The typed path is checked as text, then
 * resolved through its links and split into components, and those are compared with the protected
 * folders of the context. Resolving both sides the same way lets two spellings of one folder
 * match.
 */
#include "app/settings/share_dir_rules.hpp"

#include <cstdlib>

#include "wire/text_clean.hpp"
#include "platform/protect/protect.hpp"

namespace ryn::app::settings {

namespace {

namespace fs = std::filesystem;

wire::CommandError invalid(const char* message) { return wire::CommandError{"invalid", message}; }

// Follows every symbolic link of the part that exists; the rest is taken as written.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    // When resolving fails, for example on a link loop, the path is only tidied as text, so the
    // comparison still has something to work on.
    if (ec) return p.lexically_normal();
    return r;
}

// The root counts as a component: "/home/ayse/" gives "/", "home", "ayse". The empty part that a
// trailing slash leaves is dropped, as it would break the comparison.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        std::string s = part.string();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

// A holds B: B's leading components are A's.
bool contains(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Whole components are compared, so "/home/al" does not hold "/home/alice", which a plain text
    // prefix would claim. Equal paths hold each other, and an empty list holds nothing.
    if (a.empty() || b.size() < a.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

}  // namespace

ShareDirContext share_dir_context(const std::filesystem::path& data_dir) {
    ShareDirContext c;
    c.data_dir = data_dir;
    // A missing or relative HOME leaves home empty and adds none of the folders below it.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        c.home = home;
        for (const char* secret : {".ssh", ".gnupg", ".local/share/keyrings", ".password-store"}) {
            c.secret_dirs.push_back(c.home / secret);
        }
    }
    c.secret_dirs.push_back(platform::protect::default_key_file_path().parent_path());
    return c;
}

base::Result<std::string, wire::CommandError> validate_share_dir(std::string_view text, const ShareDirContext& context) {
    const std::string trimmed(wire::trim_white_space(text));
    // The empty test must come first, since the last one reads the first character. The limit of
    // 400 counts bytes, not letters.
    if (trimmed.empty() || trimmed.size() > 400 || trimmed[0] != '/') return base::Err{invalid(share_dir_text::kNotFullPath)};
    const fs::path typed(trimmed);
    // Tested on the typed path, because resolving would fold ".." away.
    for (const auto& part : typed) {
        if (part == "..") return base::Err{invalid(share_dir_text::kWholeDrive)};
    }
    const fs::path share = resolved(typed);
    const auto share_parts = components(share);
    if (share_parts.size() <= 1) return base::Err{invalid(share_dir_text::kWholeDrive)};  // "/" alone

    const auto data = components(resolved(context.data_dir));
    if (contains(share_parts, data) || contains(data, share_parts)) return base::Err{invalid(share_dir_text::kProtected)};
    // One direction only: "/home" and "/home/ayse" are refused for the home "/home/ayse", but a
    // folder inside it passes here. Testing both ways would rule out every folder in the home.
    if (!context.home.empty() && contains(share_parts, components(resolved(context.home)))) {
        return base::Err{invalid(share_dir_text::kProtected)};
    }
    for (const auto& secret : context.secret_dirs) {
        const auto s = components(resolved(secret));
        if (contains(share_parts, s) || contains(s, share_parts)) return base::Err{invalid(share_dir_text::kProtected)};
    }
    return trimmed;
}

}  // namespace ryn::app::settings
