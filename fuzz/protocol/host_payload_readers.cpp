// The payload readers one by one, at the start of arbitrary input: the first byte picks the
// reader, the rest is the item.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "wire/cbor/reader.hpp"
#include "wire/host_control.hpp"
#include "wire/input_event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ryn;
    if (size == 0) return 0;
    const std::uint8_t pick = data[0];
    cbor::Decoder d({data + 1, size - 1}, pick & 0x80 ? protocol::host_payload_dialect() : cbor::Dialect{});
    std::string text;
    switch (pick & 0x07) {
        case 0: (void)protocol::decode_video_info(d); break;
        case 1: (void)protocol::decode_file_entries(d); break;
        case 2: (void)protocol::decode_input_event(d); break;
        case 3: (void)cbor::skip_value(d); break;
        case 4: (void)cbor::read_text(d, text); break;
        case 5: (void)cbor::open_struct_payload(d, "struct variant HostControl::Bye"); break;
        case 6: (void)cbor::read_signed(d, INT64_MIN, INT64_MAX, ""); break;
        default: (void)cbor::read_variant_selector(d); break;
    }
    if (d.budget() > cbor::Decoder::kNestingBudget) std::abort();
    return 0;
}
