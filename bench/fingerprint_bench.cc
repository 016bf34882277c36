// Parse, JA3 and JA4 on real captures: curl's 517-byte ClientHello and
// chromium's 1.9 KB one. The "allocs" counter is heap allocations per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "fingerprint/capture.h"
#include "fingerprint/ja4.h"

namespace {
// Counts every call to the replaced global operator new across all threads; relaxed ordering is
// enough because only before/after totals are compared.
std::atomic<size_t> g_allocations{0};
}  // namespace

// Replaces the global allocation function so each heap allocation made through new bumps the
// counter. A zero-size request asks malloc for 1 byte, so a null result can only mean exhaustion,
// which is thrown as bad_alloc.
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The deletes use std::free because the replaced new allocates with malloc.
void operator delete(void* p) noexcept { std::free(p); }
// The sized form is replaced too, so sized deallocations also reach std::free.
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// A missing fixture opens a failed stream that yields no bytes, so the vector comes back empty and
// run() skips the benchmark.
std::vector<uint8_t> load(const char* name) {
  std::ifstream in(std::string(VELK_FIXTURES_DIR) + "/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Benchmark argument 0 selects the curl capture; any other value selects chromium.
const char* capture_name(int index) { return index == 0 ? "clienthello-curl.bin" : "clienthello-chromium.bin"; }

template <typename Body>
void run(benchmark::State& state, Body body) {
  const auto raw = load(capture_name(static_cast<int>(state.range(0))));
  if (raw.empty()) {
    state.SkipWithError("capture missing");
    return;
  }
  // The capture is parsed once before timing, so the JA3 and JA4 bodies measure only their own
  // work on a ready Fingerprint.
  const auto fp = velk::parse_client_hello(raw.data(), raw.size());
  if (!fp.ok()) {
    state.SkipWithError("capture does not parse");
    return;
  }
  // The snapshot is taken after setup, so loading and the first parse are not counted;
  // kAvgIterations divides the total, e.g. 300 allocations over 100 iterations reports 3.
  const size_t before = g_allocations.load();
  for (auto _ : state) body(raw, fp.value());
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
  state.counters["bytes"] = static_cast<double>(raw.size());
}

void BM_ParseClientHello(benchmark::State& state) {
  run(state, [](const std::vector<uint8_t>& raw, const velk::Fingerprint&) {
    auto r = velk::parse_client_hello(raw.data(), raw.size());
    benchmark::DoNotOptimize(r);
  });
}

void BM_Ja3Hash(benchmark::State& state) {
  run(state, [](const std::vector<uint8_t>&, const velk::Fingerprint& fp) {
    auto h = velk::ja3_hash(fp);
    benchmark::DoNotOptimize(h);
  });
}

void BM_Ja4(benchmark::State& state) {
  run(state, [](const std::vector<uint8_t>&, const velk::Fingerprint& fp) {
    auto s = velk::ja4(fp);
    benchmark::DoNotOptimize(s);
  });
}

// Each benchmark is registered twice, once per capture index.
BENCHMARK(BM_ParseClientHello)->Arg(0)->Arg(1);
BENCHMARK(BM_Ja3Hash)->Arg(0)->Arg(1);
BENCHMARK(BM_Ja4)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
