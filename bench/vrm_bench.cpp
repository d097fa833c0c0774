// VRM pricing: reading one full Dynamic ESS answer (four days, 384 quarter
// hours) into a rate map, and the connection file of a pruned map (34 days,
// 3,265 slots) written as text and read back strictly.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "vrm/client.hpp"
#include "vrm/service.hpp"

namespace {

using namespace corvane;

constexpr std::int64_t kNoon = 1'714'564'800;  // 2024-05-01T12:00:00Z

nlohmann::json full_answer() {
  const auto window = vrm::rates_window(kNoon);
  nlohmann::json pairs = nlohmann::json::array();
  for (std::int64_t s = window.start; s <= window.end; s += 900) {
    pairs.push_back({s * 1000, 0.2 + static_cast<double>((s / 900) % 96) / 1000});
  }
  return {{"success", true}, {"records", {{"deGb", std::move(pairs)}}}};
}

void BM_VrmParseRates(benchmark::State& state) {
  const auto answer = full_answer();
  const auto window = vrm::rates_window(kNoon);
  for (auto _ : state) {
    auto rates = vrm::parse_vrm_rates(answer, window);
    benchmark::DoNotOptimize(rates);
  }
}
BENCHMARK(BM_VrmParseRates);

vrm::StoredConnection full_connection() {
  vrm::StoredConnection c{"token", "c0619ab1b2c3", 151734, {}, "2024-05-01T12:00:00+00:00"};
  for (std::int64_t s = kNoon - 2'678'400; s <= kNoon + 259'200; s += 900) c.rates.emplace(s, 0.123456);
  return c;
}

void BM_VrmConnectionText(benchmark::State& state) {
  const auto c = full_connection();
  for (auto _ : state) {
    auto text = vrm::vrm_connection_text(c);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_VrmConnectionText);

void BM_VrmConnectionRead(benchmark::State& state) {
  const auto text = vrm::vrm_connection_text(full_connection());
  for (auto _ : state) {
    auto c = vrm::parse_vrm_connection(text);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_VrmConnectionRead);

}  // namespace
