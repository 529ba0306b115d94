/*
 * Scans the card folders under the DRM root, orders them by number and gives each one a readable
 * name. The sysfs vendor and device numbers are reduced to bare lowercase hex so that they can be
 * matched as text against the PCI database. Read failures do not stop the scan: a missing file
 * becomes an empty string, and the name falls back to whatever is still known.
 */
#include "platform/gpu/graphics_adapters.hpp"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace ryn::platform::gpu {

namespace {

namespace fs = std::filesystem;

std::string read_first_line(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    // A file that cannot be opened leaves the line empty, which callers later reject by its
    // length.
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// "0x8086" → "8086"
std::string pci_number(const std::string& text) {
    std::string t = text;
    if (t.rfind("0x", 0) == 0) t = t.substr(2);
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return t;
}

std::optional<fs::path> default_pci_ids() {
    for (const char* p : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
        std::error_code ec;
        if (fs::exists(p, ec)) return fs::path(p);
    }
    return std::nullopt;
}

// "Vendor Device" from the database, nothing when it does not list the pair.
std::optional<std::string> pci_name(const fs::path& ids, const std::string& vendor, const std::string& device) {
    std::ifstream in(ids);
    std::string line, vendor_name;
    bool in_vendor = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] != '\t') {
            // The next vendor heading ends this vendor's block, so the device is not listed under
            // it.
            if (in_vendor) return std::nullopt;
            if (line.size() > 6 && line.compare(0, 4, vendor) == 0 && line[4] == ' ') {
                in_vendor = true;
                vendor_name = line.substr(6);
            }
            continue;
        }
        // One tab marks a device, two a subsystem, which is skipped. In "\t46a6  Name" the number
        // starts at 1 and the name at 7.
        if (in_vendor && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, device) == 0 && line[5] == ' ') {
            return vendor_name + " " + line.substr(7);
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> graphics_adapter_names(const fs::path& drm_root, std::optional<fs::path> pci_ids) {
    if (!pci_ids) pci_ids = default_pci_ids();
    std::vector<std::pair<int, fs::path>> cards;
    std::error_code ec;
    static const std::regex kCard("card([0-9]+)");
    for (fs::directory_iterator it(drm_root, ec), end; !ec && it != end; it.increment(ec)) {
        std::smatch m;
        const std::string name = it->path().filename().string();
        // The whole name must match, so connector entries such as "card0-eDP-1" are left out.
        if (std::regex_match(name, m, kCard)) cards.emplace_back(std::stoi(m[1].str()), it->path());
    }
    // Directory order is unspecified; sorting on the number puts card2 before card10.
    std::sort(cards.begin(), cards.end());
    std::vector<std::string> names;
    // The limit counts positions, so a skipped virtual card still uses one of the 16.
    for (std::size_t i = 0; i < cards.size() && i < 16; ++i) {
        const fs::path device = cards[i].second / "device";
        std::error_code lec;
        const fs::path driver_link = fs::read_symlink(device / "driver", lec);
        const std::string driver = lec ? std::string() : driver_link.filename().string();
        if (driver == "vgem" || driver == "vkms") continue;
        const std::string vendor = pci_number(read_first_line(device / "vendor"));
        const std::string dev = pci_number(read_first_line(device / "device"));
        std::string name;
        if (pci_ids && vendor.size() == 4 && dev.size() == 4) name = pci_name(*pci_ids, vendor, dev).value_or("");
        if (name.empty()) {
            name = driver.empty() ? std::string("bilinmeyen sürücü") : driver;
            if (vendor.size() == 4 && dev.size() == 4) name += " [" + vendor + ":" + dev + "]";
        }
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace ryn::platform::gpu
