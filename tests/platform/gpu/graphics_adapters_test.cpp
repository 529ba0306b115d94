/*
 * Builds a small display-device tree and a PCI name list in a temporary folder and checks the
 * adapter names made from them, so the result does not depend on the machine's own cards.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/gpu/graphics_adapters.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
    // An ofstream does not create missing folders; it would just fail to open.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A display-device tree as the kernel shows it: cards with their PCI numbers and driver links,
// connector entries beside them.
void card(const fs::path& root, const std::string& name, const std::string& vendor, const std::string& device,
          const std::string& driver) {
    write(root / name / "device" / "vendor", vendor + "\n");
    write(root / name / "device" / "device", device + "\n");
    fs::create_directories(root / "drivers" / driver);
    // The driver's name appears only in the target of this link.
    fs::create_directory_symlink(root / "drivers" / driver, root / name / "device" / "driver");
}

TEST(GraphicsAdapters, NamesFromThePciDatabaseElseDriverAndNumbersInCardOrder) {
    ryn::testing::TempDir dir;
    const fs::path root = dir.path() / "drm";
    // Created out of order: sorted as text, card10 would come before card2. The vkms card with
    // zero numbers and the connector entry must not appear in the result.
    card(root, "card10", "0x10de", "0x2484", "nvidia");
    card(root, "card0", "0x8086", "0x46a6", "i915");
    card(root, "card2", "0x0000", "0x0000", "vkms");
    card(root, "card3", "0x1af4", "0x1050", "virtio-pci");
    write(root / "card0-DP-1" / "status", "connected\n");
    const fs::path ids = dir.path() / "pci.ids";
    // 8086 is listed without 46a6, and 1af4 not at all, so both cards fall back to driver and
    // numbers.
    write(ids,
          "# comment\n"
          "10de  NVIDIA Corporation\n"
          "\t2484  GA104 [GeForce RTX 3070]\n"
          "\t\t1043 87b8  subsystem\n"
          "8086  Intel Corporation\n"
          "\t46a7  Other\n");
    EXPECT_EQ(ryn::platform::gpu::graphics_adapter_names(root, ids),
              (std::vector<std::string>{"i915 [8086:46a6]", "virtio-pci [1af4:1050]",
                                        "NVIDIA Corporation GA104 [GeForce RTX 3070]"}));
    EXPECT_TRUE(ryn::platform::gpu::graphics_adapter_names(dir.path() / "yok", ids).empty());
}

}  // namespace
