// Any payload either decodes or is refused with a Protocol error; what decodes must encode again
// and decode to the same message.
#include <cstdint>
#include <cstdlib>

#include "wire/viewer_control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ryn::wire;
    auto m = decode_viewer_control({data, size});
    if (!m) {
        if (m.error().kind() != TransportErrorKind::Protocol) std::abort();
        return 0;
    }
    auto frame = encode_viewer_control(*m, UINT32_MAX);
    if (!frame) std::abort();
    auto again = decode_viewer_control(std::span(*frame).subspan(4));
    if (!again || debug_text(*again) != debug_text(*m)) std::abort();
    return 0;
}
