#pragma once
// One short line naming the operating system for the support information, for example
// "Debian GNU/Linux 12 (bookworm) (çekirdek 6.1.0-18-amd64)". Computed once per process.

#include <optional>
#include <string>
#include <string_view>

namespace ryn::app::shell {

// From the text of an os-release file and the kernel release; "Linux" when nothing is usable.
std::string compose_system_version(std::optional<std::string_view> os_release, std::optional<std::string_view> kernel);

// /etc/os-release (else /usr/lib/os-release) and uname, read at the first call only.
const std::string& system_version_text();

}  // namespace ryn::app::shell
