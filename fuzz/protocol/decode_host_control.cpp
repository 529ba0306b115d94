// Any payload either decodes or is refused with a Protocol error; what decodes must encode again
// (when it fits a frame) and decode to the same message (a cursor's scale read by its meaning).
#include <cstdint>
#include <cstdlib>

#include "wire/host_control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ryn::wire;
    auto m = decode_host_control({data, size});
    if (!m) {
        if (m.error().kind() != TransportErrorKind::Protocol) std::abort();
        return 0;
    }
    // An "rle" given as an array may be longer than the byte string the reader accepts.
    if (auto* shape = std::get_if<CursorShape>(&*m); shape && shape->rle.bytes.size() > kMaxCursorRleBytes) return 0;
    auto frame = encode_host_control(*m);
    if (!frame) return 0;  // a lenient form can grow past the frame limit when written canonically
    auto again = decode_host_control(std::span(*frame).subspan(4));
    if (!again) std::abort();
    // A cursor's scale of 0 and of 100 both mean the image's own size: the writer leaves either
    // out and the reader gives 0 for it, so a received 100 comes back as 0, the same size.
    if (auto* shape = std::get_if<CursorShape>(&*m); shape && shape->scale_pct == 100) shape->scale_pct = 0;
    if (debug_text(*again) != debug_text(*m)) std::abort();
    return 0;
}
