#pragma once
// The graphics adapters of this machine as the kernel's display devices show them: one name per
// card, in the kernel's order. Software-only devices (virtual GEM, virtual KMS) are left out.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ryn::platform::gpu {

// Names from `drm_root` (normally "/sys/class/drm"): the PCI name from `pci_ids` (the pci.ids
// database) when it knows the card, else the driver's name with the PCI vendor and device
// numbers, e.g. "i915 [8086:46a6]". At most 16 cards are looked at; an unreadable folder gives
// an empty list.
std::vector<std::string> graphics_adapter_names(const std::filesystem::path& drm_root = "/sys/class/drm",
                                                std::optional<std::filesystem::path> pci_ids = std::nullopt);

}  // namespace ryn::platform::gpu
