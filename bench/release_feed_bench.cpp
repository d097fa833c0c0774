// The public release feed: fetching and validating a feed of 1000 releases
// near the 8 MiB limit from the release simulator over HTTPS on loopback
// (time per fetch, heap peak and the process's peak RSS), and validating the
// same document from memory.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "heap_counter.hpp"
#include "ports/clock.hpp"
#include "support/async.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"
#include "updater/release_feed.hpp"
#include "updater/token_http.hpp"

namespace {

namespace updater = corvane::updater;

// Returns the number following key in the process status, or 0 if the key is not found. Tokens are
// split at whitespace, so key must include the colon, as in "VmHWM:".
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string k;
  while (in >> k) {
    if (k == key) {
      long kb = 0;
      in >> kb;
      return kb;
    }
    // Drops the rest of the line, up to 4096 characters, so that the next token read is the next
    // line's key and not a value.
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

// 1000 valid releases whose notes bring the document close to 8 MiB.
std::string big_feed(const std::string& base) {
  nlohmann::ordered_json releases = nlohmann::ordered_json::array();
  // Each note is 12 + 4600 + 1 = 4613 characters, so the notes give about 4.6 MB over 1000
  // releases; the asset entries add the rest.
  const std::string notes = "## Changes\n\n" + std::string(4600, 'x') + "\n";
  for (int i = 0; i < 1000; ++i) {
    const std::string tag = "v1.0." + std::to_string(i);
    nlohmann::ordered_json assets = nlohmann::ordered_json::array();
    // substr(1) drops the leading v: the tag "v1.0.7" asks for the asset names of version "1.0.7".
    for (const auto& name : updater::expected_asset_names(tag.substr(1))) {
      assets.push_back({{"name", name},
                        {"browser_download_url", base + "/releases/" + tag + "/" + name},
                        {"size", 123456},
                        {"sha256", std::string(64, 'e')}});
    }
    releases.push_back({{"schema_version", 1},
                        {"tag_name", tag},
                        {"name", "Release " + tag},
                        {"body", notes},
                        {"draft", false},
                        {"prerelease", false},
                        {"published_at", "2026-01-02T03:04:05Z"},
                        {"assets", assets}});
  }
  return nlohmann::ordered_json{{"schema_version", 1}, {"releases", releases}}.dump();
}

void BM_FeedValidateInMemory(benchmark::State& state) {
  // Only text here, nothing connects to it; the asset URLs in the feed and the base given to the
  // parser must be built from the same string.
  const std::string base = "https://releases.example.net";
  const std::string text = big_feed(base);
  for (auto _ : state) {
    auto r = updater::parse_release_feed(text, base);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["feed_bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FeedValidateInMemory)->Unit(benchmark::kMillisecond);

void BM_FeedFetchAndValidate(benchmark::State& state) {
  corvane::testing::TempDir dir;
  // The simulator has to start before the feed is built, because the asset URLs contain the port
  // it listens on. dir is declared first and so outlives sim.
  corvane::testing::SimProcess sim({"/usr/bin/python3", CORVANE_RELEASE_SIM, "--fixture",
                                    (dir / "fixture").string(), "--cert-dir", (dir / "certs").string()});
  const std::string base = "https://127.0.0.1:" + std::to_string(sim.port());
  const std::string text = big_feed(base);
  dir.write("fixture/v1/releases.json", text);
  auto env = std::make_shared<updater::UpdaterEnv>();
  env->sources.feed_base_url = base;
  env->sources.extra_ca_file = dir / "certs" / "ca.pem";
  auto clock = corvane::ports::SystemClock::shared();
  env->timer = clock;
  env->clock = clock;
  boost::asio::io_context ctx;
  auto fetch = [&]() -> corvane::AppResult<std::vector<updater::FeedRelease>> {
    // A new client is built for each fetch, so its setup is part of the measured time.
    auto client = updater::build_feed_http_client(*env);
    return corvane::testing::run_sync(
        ctx,
        [](corvane::net::Client c, const updater::ReleaseSources& s)
            -> boost::asio::awaitable<corvane::AppResult<std::vector<updater::FeedRelease>>> {
          // The client is a by-value parameter and lives in the coroutine frame; s refers to
          // env->sources, which env keeps alive for the whole benchmark.
          co_return co_await updater::fetch_release_feed(c, s);
        }(std::move(*client), env->sources));
  };
  // One untimed fetch reports a setup failure early and keeps first-use allocations out of the
  // heap figures, as the peak is reset only afterwards.
  if (auto first = fetch(); !first) {
    state.SkipWithError(first.error().to_string().c_str());
    return;
  }
  corvane::bench::reset_heap_peak();
  const auto heap_before = corvane::bench::heap_live_bytes();
  for (auto _ : state) {
    auto r = fetch();
    if (!r || r->size() != 1000) state.SkipWithError("the feed did not validate");
  }
  state.counters["feed_bytes"] = static_cast<double>(text.size());
  // The highest live heap during the loop minus what was live just before it, so the feed text
  // held by this function is not counted.
  state.counters["heap_peak_added_kb"] =
      static_cast<double>(corvane::bench::heap_peak_bytes() - heap_before) / 1024.0;
  // Unlike the heap figure, this high-water mark covers the whole life of the process, including
  // building the feed. The simulator is a separate process and is not in it.
  state.counters["peak_rss_kb"] = static_cast<double>(status_kb("VmHWM:"));
}
// Wall-clock time is used because part of each fetch is spent waiting for the simulator, which
// this process's CPU time would not show.
BENCHMARK(BM_FeedFetchAndValidate)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
