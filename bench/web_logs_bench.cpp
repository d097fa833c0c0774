// The log services: redacting 4 MiB of ordinary log text, and the worst case
// of the address passes (one 4 MiB run of digits and dots, one of hex digits
// and colons); the tail of a 10 MiB log file (time and peak heap); and the
// heap each open live-log stream holds, with 100 streams open.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/text.hpp"
#include "heap_counter.hpp"
#include "ports/clock.hpp"
#include "web/logs/log_files.hpp"
#include "web/logs/logs.hpp"
#include "web/logs/redaction.hpp"

namespace {

namespace logs = corvane::web::logs;
// Measures the log services on generated text, by time or by heap use. The redaction benchmarks
// build their input with repeated() and hand it to redact(), which times only the redaction call.
// The tail benchmark writes a real file and runs the chain from finding it to joining the chosen
// lines, while the stream benchmark keeps many responses open at once. Both heap figures are
// differences between readings of the shared heap counter, so the order of those readings matters.
constexpr std::size_t kFourMiB = 4u << 20;

// Appends whole pieces, then cuts to the exact size, so the last piece may be partial: "1234." at
// 4 MiB grows to 4,194,305 bytes and loses one. The extra reserve covers that overshoot without a
// reallocation. The piece must not be empty, or the loop would not end.
std::string repeated(std::string_view piece, std::size_t size) {
  std::string s;
  s.reserve(size + piece.size());
  while (s.size() < size) s += piece;
  s.resize(size);
  return s;
}

std::string ordinary_log(std::size_t size) {
  return repeated(
      "2026-03-14T10:00:00.123456Z  INFO corvane::driver: Poll cycle completed fields=component=driver "
      "current=16.0 phases=3 status=\"C2\" version=0.66.107 peer=192.168.1.20:502\n",
      size);
}

void redact(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto out = logs::redact_support_text(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_RedactOrdinaryLog(benchmark::State& state) {
  redact(state, ordinary_log(kFourMiB));
}
BENCHMARK(BM_RedactOrdinaryLog)->Unit(benchmark::kMillisecond);

void BM_RedactDigitDotRun(benchmark::State& state) {
  redact(state, repeated("1234.", kFourMiB));
}
BENCHMARK(BM_RedactDigitDotRun)->Unit(benchmark::kMillisecond);

void BM_RedactHexColonRun(benchmark::State& state) {
  redact(state, repeated("abcd:", kFourMiB));
}
BENCHMARK(BM_RedactHexColonRun)->Unit(benchmark::kMillisecond);

void BM_TailOf10MiBLog(benchmark::State& state) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/corvane-logs-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto file = dir / "corvane.2026-03-14.log";
  {
    // The inner scope closes the stream, so the whole log is flushed before it is read.
    std::ofstream out(file, std::ios::binary);
    out << ordinary_log(10u << 20);
  }
  std::int64_t peak = 0;
  for (auto _ : state) {
    // The peak is reset in each pass, so the counter reports the last pass alone, above what was
    // live at its start.
    corvane::bench::reset_heap_peak();
    const auto before = corvane::bench::heap_live_bytes();
    auto found = logs::find_latest_log_file_blocking((dir / "corvane.log").string());
    auto window = logs::read_log_file_blocking(*found, true);
    auto text = corvane::utf8_lossy(window->bytes);
    window->bytes = std::string();
    auto body = logs::join_log_lines(logs::select_log_lines(text, 200, true), std::nullopt);
    benchmark::DoNotOptimize(body.data());
    peak = corvane::bench::heap_peak_bytes() - before;
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TailOf10MiBLog)->Unit(benchmark::kMillisecond);

void BM_LiveLogStreamHeap(benchmark::State& state) {
  constexpr int kStreams = 100;
  auto clock = corvane::ports::SystemClock::shared();
  double per_stream = 0;
  for (auto _ : state) {
    const auto before = corvane::bench::heap_live_bytes();
    std::vector<corvane::web::http::Response> streams;
    streams.reserve(kStreams);
    // Read after the reserve, so the vector's own array is not charged to the streams.
    const auto with_vector = corvane::bench::heap_live_bytes();
    for (int i = 0; i < kStreams; ++i) streams.push_back(logs::logs_stream(clock, clock));
    per_stream = static_cast<double>(corvane::bench::heap_live_bytes() - with_vector) / kStreams;
    benchmark::DoNotOptimize(before);
  }
  state.counters["heap_bytes_per_stream"] = per_stream;
}
BENCHMARK(BM_LiveLogStreamHeap)->Iterations(3);

}  // namespace
