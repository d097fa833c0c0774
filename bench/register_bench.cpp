// The register engine's share of one poll: decoding one full Alfen
// telemetry batch (thirteen points and the set-point block) into a reading,
// and the whole telemetry read over an in-memory transport that answers at
// once (planning, the five requests, copying the words out, decoding).

#include <bit>
#include <map>

#include <benchmark/benchmark.h>

#include "charger_adapters/register_engine/alfen_setpoint_block.hpp"
#include "charger_adapters/register_engine/register_io.hpp"

namespace {

namespace ca = corvane::charger_adapters;
namespace ports = corvane::ports;

// Holding registers of unit 1 of a charging Alfen charger.
class AnsweringTransport final : public ca::RegisterTransport {
 public:
  AnsweringTransport() {
    // Splits a float into two registers, high word first: 16.0f has the bits 0x41800000, so 0x4180
    // goes to a and 0x0000 to a + 1. That is why float addresses below step by two.
    auto f32 = [&](std::uint16_t a, float v) {
      auto b = std::bit_cast<std::uint32_t>(v);
      regs_[a] = static_cast<std::uint16_t>(b >> 16);
      regs_[a + 1] = static_cast<std::uint16_t>(b);
    };
    const float values[] = {230.1f, 231.2f, 229.8f, 15.9f, 16.0f, 16.1f, 3658.6f, 3699.2f, 3699.8f};
    const std::uint16_t addresses[] = {306, 308, 310, 320, 322, 324, 338, 340, 342};
    for (int i = 0; i < 9; ++i) f32(addresses[i], values[i]);
    // The total matches the three values just stored at 338, 340 and 342: 3658.6 + 3699.2 + 3699.8
    // = 11057.6.
    f32(344, 11057.6f);
    auto e = std::bit_cast<std::uint64_t>(12345678.9);
    // A double takes four registers, again high word first: the shifts are 48, 32, 16 and 0 for
    // registers 374 to 377.
    for (int i = 0; i < 4; ++i) regs_[374 + i] = static_cast<std::uint16_t>(e >> (48 - 16 * i));
    regs_[1201] = 0x4332;  // "C2"
    f32(1206, 16.0f);
    regs_[1209] = 60;
    f32(1210, 16.0f);
    f32(1212, 6.0f);
    regs_[1214] = 1;
    regs_[1215] = 3;
  }

  bool is_connected() const override { return true; }
  boost::asio::awaitable<corvane::AppResult<ca::Words>> read_registers(std::uint8_t, std::uint16_t address,
                                                                       std::uint16_t count) override {
    ca::Words out(count);
    for (std::uint16_t i = 0; i < count; ++i) {
      auto it = regs_.find(static_cast<std::uint16_t>(address + i));
      // An address that was never filled reads as 0, so a request spanning gaps still gets exactly
      // count words instead of an error.
      out[i] = it == regs_.end() ? 0 : it->second;
    }
    co_return out;
  }
  boost::asio::awaitable<corvane::AppResult<void>> write_registers(std::uint8_t, std::uint16_t,
                                                                   ca::Words) override {
    // Writes report success and leave regs_ unchanged, so later reads return the same values.
    co_return corvane::AppResult<void>{};
  }
  boost::asio::awaitable<corvane::AppResult<void>> write_register(std::uint8_t, std::uint16_t,
                                                                  std::uint16_t) override {
    co_return corvane::AppResult<void>{};
  }

 private:
  std::map<std::uint16_t, std::uint16_t> regs_;
};

// Wires the engine together for both benchmarks. The constructor body can use clock because its
// default initialiser has already run; profile must be loaded first, since the extension and the
// adapter are made from it.
struct Setup {
  Setup() {
    profile = *ca::load_charger_definition(corvane::config::ModbusConfig{});
    extension = ca::alfen_setpoint_extension(profile);
    transport = std::make_shared<AnsweringTransport>();
    shared = std::make_shared<ca::SharedRegisterTransport>(transport, ca::kLinkOpen);
    adapter = std::make_shared<ca::RegisterIoAdapter>(profile, shared, clock, extension);
  }

  // The batch exactly as a telemetry read receives it.
  ca::BatchResult batch() {
    std::vector<ca::DataPoint> points;
    for (auto p : ca::kTelemetryReadPoints) points.push_back(profile.point(p));
    auto b = extension->block();
    points.push_back(ca::DataPoint{false, 1.0, b.start, b.count, ca::ValueType::U16, b.unit_id});
    // The pointers are taken only after the last push_back, because growing the vector would move
    // the points and leave them dangling.
    std::vector<const ca::DataPoint*> refs;
    for (const auto& p : points) refs.push_back(&p);
    // Reads straight from the transport, bypassing the shared link and the adapter. run() finishes
    // before points and refs go out of scope.
    return run(ca::read_batch(*transport, refs, *clock));
  }

  // Drives one coroutine to completion on ctx and returns its result; run() comes back once no
  // work is left.
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    std::optional<T> out;
    boost::asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr, T v) { out = std::move(v); });
    // After an earlier run() has used up its work the context is stopped, and without restart()
    // the next run() would return at once.
    ctx.restart();
    ctx.run();
    return std::move(*out);
  }

  std::shared_ptr<const ports::Clock> clock = ports::SystemClock::shared();
  ca::ChargerProfile profile;
  std::shared_ptr<const ca::RegisterExtension> extension;
  std::shared_ptr<AnsweringTransport> transport;
  std::shared_ptr<ca::SharedRegisterTransport> shared;
  std::shared_ptr<ca::RegisterIoAdapter> adapter;
  boost::asio::io_context ctx;
};

void BM_DecodeAlfenTelemetryBatch(benchmark::State& state) {
  Setup s;
  // Read once before the loop, so the loop times decoding alone, with the same batch and the same
  // instant in every iteration.
  const ca::BatchResult batch = s.batch();
  const auto now = s.clock->now_monotonic();
  for (auto _ : state) {
    auto t = ca::decode_telemetry(s.profile, s.extension.get(), batch, now);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_DecodeAlfenTelemetryBatch);

void BM_ReadAlfenTelemetryInMemory(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    // The time includes spawning the coroutine and restarting the context, besides the read
    // itself.
    auto t = s.run(s.adapter->read_telemetry());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ReadAlfenTelemetryInMemory);

}  // namespace
