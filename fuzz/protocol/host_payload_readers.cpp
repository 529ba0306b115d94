// The payload readers one by one, at the start of arbitrary input: the first byte picks the
// reader, the rest is the item.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "wire/cbor/reader.hpp"
#include "wire/host_control.hpp"
#include "wire/input_event.hpp"

// Runs one reader per input and drops its result, since a refusal is as good as a decoded value
// here; only a fault or a wrong nesting budget counts as a failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ryn;
    // Without a pick byte, size - 1 below would wrap around.
    if (size == 0) return 0;
    const std::uint8_t pick = data[0];
    // Bit 7 picks the dialect apart from the reader: 0x02 and 0x82 both reach decode_input_event.
    ryn::wire::cbor::Decoder d({data + 1, size - 1}, pick & 0x80 ? ryn::wire::host_payload_dialect() : ryn::wire::cbor::Dialect{});
    std::string text;
    switch (pick & 0x07) {
        case 0: (void)ryn::wire::decode_video_info(d); break;
        case 1: (void)ryn::wire::decode_file_entries(d); break;
        case 2: (void)ryn::wire::decode_input_event(d); break;
        case 3: (void)ryn::wire::cbor::skip_value(d); break;
        case 4: (void)ryn::wire::cbor::read_text(d, text); break;
        case 5: (void)ryn::wire::cbor::open_struct_payload(d, "struct variant HostControl::Bye"); break;
        case 6: (void)ryn::wire::cbor::read_signed(d, INT64_MIN, INT64_MAX, ""); break;
        default: (void)ryn::wire::cbor::read_variant_selector(d); break;
    }
    // Checked after refusals too: a reader must not give back more nesting than it took.
    if (d.budget() > ryn::wire::cbor::Decoder::kNestingBudget) std::abort();
    return 0;
}
