// The file-stream readers on arbitrary bytes. The first byte picks what the rest is:
//   0: one frame payload (header or trailer); what decodes encodes again and decodes the same,
//   1: one listing chunk; the same round trip for the entries it holds,
//   else: the bytes a peer sends on a listing stream (length-prefixed header frame, data chunks
//         up to the end-of-data marker, each read as a listing chunk, then the trailer frame),
//         read through the stream reader as the viewer reads them.
// Every failure must be a refusal, never a crash, a leak or an overlong allocation.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "files/stream_io.hpp"
#include "files/stream_records.hpp"

namespace {

using namespace ryn;

// The peer's bytes, handed out in reads of at most `step` bytes, then the stream's end.
class BytesRecvStream final : public net::stream::RecvStream {
public:
    BytesRecvStream(std::span<const std::uint8_t> bytes, std::size_t step) : rest_(bytes), step_(step) {}
    asio::awaitable<base::Result<std::size_t, net::stream::StreamError>> read_some(std::span<std::uint8_t> buffer) override {
        const std::size_t n = std::min({buffer.size(), rest_.size(), step_});
        std::memcpy(buffer.data(), rest_.data(), n);
        rest_ = rest_.subspan(n);
        co_return n;
    }

private:
    std::span<const std::uint8_t> rest_;
    std::size_t step_;
};

// What decodes must encode again and decode to the same.
template <class Decode, class Encode>
void check_round_trip(std::span<const std::uint8_t> bytes, Decode decode, Encode encode) {
    auto first = decode(bytes);
    if (!first) return;
    const auto written = encode(*first);
    auto again = decode(written);
    if (!again || *again != *first) std::abort();
}

void check_frame(std::span<const std::uint8_t> payload) {
    check_round_trip(payload, files::decode_frame, files::encode_frame);
}

void check_listing_chunk(std::span<const std::uint8_t> chunk) {
    check_round_trip(chunk, files::decode_listing_chunk,
                     [](const std::vector<files::FileEntry>& entries) { return files::encode_file_entries(entries); });
}

asio::awaitable<void> read_listing_stream(net::stream::RecvStream& recv, base::TaskClock& clock) {
    auto header = co_await files::read_stream_frame(recv, clock);
    if (!header) co_return;
    for (int chunks = 0; chunks < 64; ++chunks) {
        auto chunk = co_await files::read_data_chunk(recv, clock);
        if (!chunk) co_return;
        if (!*chunk) break;
        if ((*chunk)->empty() || (*chunk)->size() > files::kMaxChunkBytes) std::abort();
        check_listing_chunk(**chunk);
    }
    (void)co_await files::read_stream_frame(recv, clock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (data[0]) {
        case 0: check_frame(rest); break;
        case 1: check_listing_chunk(rest); break;
        default: {
            // The pick byte also sets how the stream splits its reads (1 to 254 bytes at a time).
            BytesRecvStream recv(rest, data[0] - 1u);
            asio::io_context io;
            asio::co_spawn(io, read_listing_stream(recv, *base::real_task_clock()), [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);  // a throw is a finding too
            });
            io.run();
            break;
        }
    }
    return 0;
}
