// The Easee event stream: hub records per second through the record framing
// and apply_observation (in process), and the heap and RSS an adapter holds
// after 100,000 ProductUpdate records from the simulator over TLS (the
// observation map is bounded by its ids, so memory stays flat).
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "charger_adapters/easee_cloud/adapter.hpp"
#include "charger_adapters/easee_cloud/stream.hpp"
#include "core/rfc3339.hpp"
#include "heap_counter.hpp"
#include "ports/clock.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace easee = corvane::charger_adapters::easee;
using namespace std::chrono_literals;

// One hub message of 100 ProductUpdate records, 11 observations each.
std::string hundred_records(corvane::ports::UtcTime at) {
  const std::string ts = corvane::core::format_utc_datetime(at);
  std::string record = R"({"type":1,"target":"ProductUpdate","arguments":[)";
  // The values are kept as text because the record carries each one as a quoted JSON string,
  // numbers included.
  const std::pair<int, const char*> obs[] = {{109, "3"},      {48, "16.0"},  {47, "16.0"},  {120, "11.04"},
                                             {124, "1234.5"}, {183, "16.0"}, {184, "16.0"}, {185, "16.0"},
                                             {114, "16.0"},   {102, "1"},    {31, "1"}};
  bool first = true;
  for (auto [id, v] : obs) {
    if (!first) record += ',';
    first = false;
    record += R"({"mid":"EH123456","dataType":3,"id":)" + std::to_string(id) + R"(,"timestamp":")" + ts +
              R"(","value":")" + v + "\"}";
  }
  // The byte 0x1E ends a SignalR record. It stands after each copy, so 100 copies in one string
  // remain 100 separate records.
  record += "]}\x1e";
  std::string message;
  for (int i = 0; i < 100; ++i) message += record;
  return message;
}

// Each pass feeds the same bytes, so from the second pass on the ids, values and timestamps repeat
// those already applied. Building the message stays outside the timing.
void BM_EaseeRecordsFramedAndApplied(benchmark::State& state) {
  auto clock = corvane::ports::SystemClock::shared();
  corvane::config::integration::EaseeCloud settings{"u", "p", "EH123456"};
  easee::EaseeShared shared(settings, clock, clock);
  const std::string message = hundred_records(clock->now_utc());
  // One buffer serves all passes. The message ends on a record separator, so no partial record is
  // carried from one pass into the next.
  easee::HubRecordBuffer buffer;
  std::int64_t records = 0;
  for (auto _ : state) {
    auto parsed = buffer.feed(message);
    for (const auto& r : *parsed) {
      benchmark::DoNotOptimize(easee::handle_hub_record(shared, r));
      // Counts what the framing returned instead of assuming 100 per pass, so both rates below
      // rest on records that were really handled.
      ++records;
    }
  }
  state.SetItemsProcessed(records);
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EaseeRecordsFramedAndApplied)->Unit(benchmark::kMicrosecond);

// Resident memory of this process in KiB. The fields of statm are positional and counted in pages,
// so the total size has to be read first to reach the resident count. With 4096-byte pages the
// factor is 4: 2500 resident pages give 10000 KiB. If the file can't be read, the result is 0.
long rss_kib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// 100,000 records from the simulator through TLS, the WebSocket and the
// stream task into a live adapter; heap and RSS before and after.
void BM_EaseeAdapterMemoryAfterRecords(benchmark::State& state) {
  // Declared before the simulator, so the directory outlives the process that uses it. The CA file
  // is read from it only after the simulator has been started.
  corvane::testing::TempDir tls;
  corvane::testing::SimProcess sim({"/usr/bin/python3", CORVANE_EASEE_SIM, "--tls-dir", tls.path().string(),
                                    "--ping-every", "15", "--refresh", "0"});
  std::ifstream ca_in(tls.path() / "ca.pem");
  std::string ca((std::istreambuf_iterator<char>(ca_in)), std::istreambuf_iterator<char>());
  auto clock = corvane::ports::SystemClock::shared();
  easee::EaseeApiOptions o;
  // The URLs keep the service's host names and take only the port from the simulator. The pinned
  // entries below map both names to loopback, so the adapter connects locally while still using
  // the names it would use in operation.
  o.base_url = "https://api.easee.com:" + std::to_string(sim.port());
  o.hub_url = "https://streams.easee.com:" + std::to_string(sim.port()) + "/hubs/chargers";
  o.username = "owner@example.com";
  o.password = "secret";
  // With the system store off, the simulator's own CA is the only trust anchor.
  o.trust.system_store = false;
  o.trust.pem = {ca};
  const auto lo = boost::asio::ip::make_address("127.0.0.1");
  o.pinned["api.easee.com"] = {lo};
  o.pinned["streams.easee.com"] = {lo};
  corvane::config::integration::EaseeCloud settings{"owner@example.com", "secret", "EH123456"};
  boost::asio::io_context ctx;
  auto charger = std::make_shared<easee::EaseeCharger>(settings, std::move(o), clock, clock);
  // Drives the context on this thread in slices of 5 ms until the condition holds or 120 s have
  // passed. The condition is tested between slices, never inside a handler, and restart() is
  // needed because a slice that runs out of work leaves the context stopped.
  auto run_until = [&](auto done) {
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (!done() && std::chrono::steady_clock::now() < end) {
      ctx.restart();
      ctx.run_for(5ms);
    }
  };
  bool read = false;
  boost::asio::co_spawn(ctx, charger->read_telemetry(),
                        [&](std::exception_ptr, corvane::ports::ChargerTelemetry) { read = true; });
  // The first read has to end before the baseline is taken, so that what it allocates is not
  // counted as growth.
  run_until([&] { return read; });
  // Compares the stored text of observation 120 under the state lock. An id that has not arrived
  // yet gives false, since contains() guards the at(). The inner `o` is the observation map, not
  // the options that were moved into the charger.
  auto power_is = [&](const char* v) {
    std::lock_guard lk(charger->shared()->state_mu);
    auto& o = charger->shared()->state.observations;
    return o.contains(120) && o.at(120).value == v;
  };
  for (auto _ : state) {
    const auto heap_before = corvane::bench::heap_live_bytes();
    const auto rss_before = rss_kib();
    // The simulator sends while this thread keeps the context running.
    std::atomic<bool> sent{false};
    std::thread feeder([&] {
      sim.command("flood 100000");
      // Sent after the flood as an end marker: the 16.0-style load is over for the adapter once
      // this value shows up in its state.
      sim.command("observe 120 99.5");
      sent = true;
    });
    // Both conditions count: the feeder must have finished its commands and the marker must have
    // been applied. Until then this thread has to keep running the context, as nothing else reads
    // the stream.
    run_until([&] { return sent && power_is("99.5"); });
    // Joined before measuring, so the thread's own allocations are gone from the figures.
    feeder.join();
    state.counters["heap_growth_bytes"] =
        static_cast<double>(corvane::bench::heap_live_bytes() - heap_before);
    state.counters["rss_before_kib"] = static_cast<double>(rss_before);
    state.counters["rss_after_kib"] = static_cast<double>(rss_kib());
    // Replaces the marker value, so that a 99.5 left from one pass could not end the wait of
    // another at once.
    sim.command("observe 120 0.0");
    run_until([&] { return power_is("0.0"); });
  }
  // Drops this function's reference while the context and the simulator still exist, then gives
  // remaining handlers up to 20 ms to finish.
  charger.reset();
  ctx.restart();
  ctx.run_for(20ms);
}
BENCHMARK(BM_EaseeAdapterMemoryAfterRecords)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
