// Costs on the host's admission and input paths: one limiter attempt, and the filtering and
// budgeting of a full input batch (the per-session work for every InputBatch a viewer sends).

#include <benchmark/benchmark.h>

#include "host/admission/attempt_limiter.hpp"
#include "host/session/input_filter.hpp"

using namespace ryn::base;
using namespace ryn::host::admission;
using namespace ryn::host::session;
using namespace std::chrono_literals;

static void BM_LimiterAttempt(benchmark::State& state) {
    Instant now{};
    auto limiter = AttemptLimiter::create(60s, 10, 60s, [&now] { return now; });
    std::uint32_t i = 0;
    for (auto _ : state) {
        const auto addr = asio::ip::make_address_v4(0x0A000000u + (i++ % 4096));
        auto r = limiter->begin_for_address(addr);
        if (auto* g = std::get_if<AttemptGuard>(&r)) benchmark::DoNotOptimize(limiter->finish(std::move(*g), true));
        now += 1ms;
    }
}
BENCHMARK(BM_LimiterAttempt);

static void BM_InputBatch(benchmark::State& state) {
    using namespace ryn::wire;
    std::vector<InputEvent> batch;
    for (int i = 0; i < 256; ++i) {
        if (i % 4 == 0) batch.push_back(Key{"KeyA", i % 8 == 0});
        else batch.push_back(MouseMove{i / 300.0, 1.2});
    }
    Instant now{};
    RemoteInputFilter filter(now);
    for (auto _ : state) {
        now += 100ms;  // a fresh budget window every 10 batches
        auto out = filter.admit(batch, now);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_InputBatch);

BENCHMARK_MAIN();
