// Any bytes given to the settings reader end in a record or an error text, never in a fault;
// every refusal carries a description.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/settings/settings_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto file = ryn::app::settings::parse_settings_json(bytes);
    if (!file) {
        // Every refusal names its place.
        if (file.error().empty()) __builtin_trap();
    }
    (void)ryn::app::settings::parse_pin_hash_json(bytes);
    return 0;
}
