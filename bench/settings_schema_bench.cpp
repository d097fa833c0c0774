// GET /api/config/schema's work per request: building the settings schema
// document and writing it as compact JSON, beside only writing a copy built
// once. Counters: bytes of the answer, operator-new allocations and peak
// heap per request.
#include <algorithm>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "heap_counter.hpp"
#include "web/http/json_response.hpp"
#include "web_schema/settings_schema.hpp"

namespace corvane {
namespace {

template <class F>
void per_request(benchmark::State& state, F&& request) {
  std::size_t bytes = 0;
  std::int64_t peak = 0;
  std::int64_t allocations = 0;
  for (auto _ : state) {
    const auto before = bench::heap_live_bytes();
    const auto count = bench::heap_allocations();
    bench::reset_heap_peak();
    std::string body = request();
    allocations = bench::heap_allocations() - count;
    peak = std::max(peak, bench::heap_peak_bytes() - before);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["response_B"] = static_cast<double>(bytes);
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["peak_alloc_B"] = static_cast<double>(peak);
}

void BM_SettingsSchemaBuildAndWrite(benchmark::State& state) {
  per_request(state, [] { return web::http::compact_json(web_schema::build_settings_schema()); });
}
BENCHMARK(BM_SettingsSchemaBuildAndWrite)->Unit(benchmark::kMicrosecond);

void BM_SettingsSchemaWriteCached(benchmark::State& state) {
  const nlohmann::json cached = web_schema::build_settings_schema();
  per_request(state, [&] { return web::http::compact_json(cached); });
}
BENCHMARK(BM_SettingsSchemaWriteCached)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane
