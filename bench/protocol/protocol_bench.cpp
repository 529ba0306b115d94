// Control-message codec speed: a full input batch (256 events) and a 5000-entry folder listing,
// encoded and decoded by our typed codec, beside nlohmann-json's generic CBOR reader on the same
// bytes (which only builds a value tree, without any typed checks).

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/gcc_false_alarm.hpp"
#include "wire/host_control.hpp"
#include "wire/viewer_control.hpp"

namespace {

using namespace ryn::wire;

// Cycles through four event kinds by i % 4, so the 256 events hold 64 of each and the codec meets
// each alternative equally often. Values vary with i: event 4 is a move to (4/256, 1 - 4/512),
// about (0.016, 0.992), and event 6 a wheel step of -120 * (6 % 5) = -120.
ViewerControl make_batch() {
    InputBatch b;
    for (int i = 0; i < 256; ++i) {
        // Growing the vector moves each event: at -O2 g++ follows a moved event into the Key
        // alternative's string and takes it for unset (GCC bug 80635).
        RYN_GCC_FALSE_ALARM_BEGIN("-Wmaybe-uninitialized")
        switch (i % 4) {
            case 0: b.events.push_back(MouseMove{i / 256.0, 1.0 - i / 512.0}); break;
            case 1: b.events.push_back(MouseButton{static_cast<std::uint8_t>(i % 3), i % 2 == 0}); break;
            case 2: b.events.push_back(Wheel{0, -120 * (i % 5)}); break;
            default: b.events.push_back(Key{"Key" + std::string(1, static_cast<char>('A' + i % 26)), i % 2 == 1}); break;
        }
        RYN_GCC_FALSE_ALARM_END
    }
    return b;
}

// Fields vary so that encoded entries differ in length: sizes run from 0 to 4999 * 1237 = 6183763,
// and every seventh entry, starting with entry 0, carries no time, which exercises the empty
// optional as well.
HostControl make_listing() {
    FileList l;
    l.path = "/belgeler/proje";
    for (int i = 0; i < 5000; ++i) {
        l.entries.push_back(FileEntry{"dosya-" + std::to_string(i) + ".txt", i % 10 == 0,
                                      static_cast<std::uint64_t>(i) * 1237, i % 7 ? std::optional<std::int64_t>(1700000000 + i)
                                                                                   : std::nullopt});
    }
    return l;
}

// Drops the first four bytes of a frame, because the decoders here take only what follows them.
// The frame must hold at least four bytes, or the iterator range is invalid.
std::vector<std::uint8_t> payload_of(Frame f) { return {f.begin() + 4, f.end()}; }

void BM_InputBatch_Encode(benchmark::State& state) {
    // Built before the loop, so only the encoding is timed.
    const auto m = make_batch();
    for (auto _ : state) benchmark::DoNotOptimize(encode_viewer_control(m, kControlMaxPayload));
}

void BM_InputBatch_Decode(benchmark::State& state) {
    // The encoder's result is dereferenced unchecked: a larger make_batch must still fit in
    // kControlMaxPayload.
    const auto p = payload_of(*encode_viewer_control(make_batch(), kControlMaxPayload));
    for (auto _ : state) benchmark::DoNotOptimize(decode_viewer_control(p));
    // Counts payload bytes without the four leading ones, as the nlohmann benchmark does, so the
    // two throughputs compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}

void BM_InputBatch_NlohmannFromCbor(benchmark::State& state) {
    const auto p = payload_of(*encode_viewer_control(make_batch(), kControlMaxPayload));
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::from_cbor(p));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}

void BM_InputBatch_RoundTrip(benchmark::State& state) {
    const auto m = make_batch();
    for (auto _ : state) {
        auto f = encode_viewer_control(m, kControlMaxPayload);
        // A view past the four leading bytes, where payload_of would make a copy and add its cost
        // to each timed round.
        benchmark::DoNotOptimize(decode_viewer_control(std::span(*f).subspan(4)));
    }
}

void BM_FileList_RoundTrip(benchmark::State& state) {
    const auto m = make_listing();
    for (auto _ : state) {
        auto f = encode_host_control(m);
        benchmark::DoNotOptimize(decode_host_control(std::span(*f).subspan(4)));
    }
}

void BM_FileList_Encode(benchmark::State& state) {
    const auto m = make_listing();
    for (auto _ : state) benchmark::DoNotOptimize(encode_host_control(m));
}

void BM_FileList_Decode(benchmark::State& state) {
    // Encoding and copying happen once, ahead of the timed loop.
    const auto p = payload_of(*encode_host_control(make_listing()));
    for (auto _ : state) benchmark::DoNotOptimize(decode_host_control(p));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}

void BM_FileList_NlohmannFromCbor(benchmark::State& state) {
    const auto p = payload_of(*encode_host_control(make_listing()));
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::from_cbor(p));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}

}  // namespace

// Benchmarks run in the order registered, which prints each typed decoder just above the generic
// reader of the same bytes.
BENCHMARK(BM_InputBatch_Encode);
BENCHMARK(BM_InputBatch_Decode);
BENCHMARK(BM_InputBatch_NlohmannFromCbor);
BENCHMARK(BM_InputBatch_RoundTrip);
BENCHMARK(BM_FileList_Encode);
BENCHMARK(BM_FileList_Decode);
BENCHMARK(BM_FileList_NlohmannFromCbor);
BENCHMARK(BM_FileList_RoundTrip);

BENCHMARK_MAIN();
