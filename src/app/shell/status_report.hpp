#pragma once
// "--durum": version, data folder and device number on standard output, without the window,
// the log sink or any task. It never creates a device key.

#include <optional>
#include <filesystem>
#include <string>

#include "platform/protect/protect.hpp"

namespace ryn::app::shell {

std::string build_status_report(const std::optional<std::filesystem::path>& data_dir, platform::protect::DataProtector& protector);
void print_status_report();

}  // namespace ryn::app::shell
