/*
 * Reads the distribution's name and the kernel release once, cleans them and joins them into one
 * line. Reading is kept apart from composing, so compose_system_version depends on nothing but its
 * two arguments, and either may be absent.
 */
#include "app/shell/system_version.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <map>
#include <sstream>

#include "wire/text_clean.hpp"

namespace ryn::app::shell {

namespace {

// KEY=value lines; values may be in single or double quotes with backslash escapes.
std::map<std::string, std::string> parse_os_release(std::string_view text) {
    std::map<std::string, std::string> out;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        // The split is at the first "=", so a value may itself contain that sign.
        auto eq = line.find('=');
        if (eq == std::string::npos || line.empty() || line[0] == '#') continue;
        std::string key = line.substr(0, eq);
        std::string raw = line.substr(eq + 1);
        std::string value;
        if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
            const char quote = raw[0];
            // Reading stops at the matching quote and ignores the rest of the line; without a
            // closing quote the value runs to the end.
            for (std::size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
                // A backslash escapes only within double quotes: "a\"b" gives a"b, while between
                // single quotes it stays in the value.
                if (raw[i] == '\\' && quote == '"' && i + 1 < raw.size()) ++i;
                value += raw[i];
            }
        } else {
            value = raw;
        }
        // When a key is repeated, its last line wins.
        out[key] = value;
    }
    return out;
}

}  // namespace

std::string compose_system_version(std::optional<std::string_view> os_release, std::optional<std::string_view> kernel) {
    std::string name;
    if (os_release) {
        auto fields = parse_os_release(*os_release);
        // Indexing the map yields an empty string for an absent key, so absent and empty fields
        // take the same path to the fallback.
        name = wire::clean_single_line(fields["PRETTY_NAME"], 60);
        if (name.empty()) {
            name = wire::clean_single_line(fields["NAME"], 60);
            std::string version = wire::clean_single_line(fields["VERSION"], 60);
            if (!name.empty() && !version.empty()) name += " " + version;
        }
    }
    if (name.empty()) name = "Linux";
    if (kernel) {
        std::string k = wire::clean_single_line(*kernel, 60);
        if (!k.empty()) name += " (çekirdek " + k + ")";
    }
    return wire::clean_single_line(name, 100);
}

const std::string& system_version_text() {
    // A function-local static is initialised once even when threads race for the first call; a
    // later change to the files shows only after a restart.
    static const std::string text = [] {
        std::optional<std::string> release;
        for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
            std::ifstream in(path);
            if (!in) continue;
            std::stringstream ss;
            ss << in.rdbuf();
            // Only the first 16384 bytes are kept for parsing, so an oversized file cannot make
            // that work grow.
            release = ss.str().substr(0, 16384);
            break;
        }
        std::optional<std::string> kernel;
        utsname u{};
        if (::uname(&u) == 0) kernel = std::string(u.release);
        return compose_system_version(release, kernel);
    }();
    return text;
}

}  // namespace ryn::app::shell
