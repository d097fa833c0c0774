// The demo charger's family: a simulated charger keeping its state in the
// data directory.
#include "charger_adapters/demo/demo_charger.hpp"
#include "charger_adapters/factory/families.hpp"
#include "core/data_dir.hpp"

namespace corvane::charger_adapters {

// The configuration is passed by reference and the clock is handed over; success or failure is
// decided by DemoCharger::create.
AdapterResult make_demo_charger(const std::filesystem::path& data_dir, const config::Config& config,
                                std::shared_ptr<const ports::Clock> clock) {
  return DemoCharger::create(data_dir, config, std::move(clock));
}

namespace demo_row {

ports::ChargerCapabilities capabilities() {
  using ports::CapabilitySupport;
  // Steps of 0.1 A between 6 A and 32 A; the false flag means that no telemetry is required.
  return capability_record(CapabilitySupport::Unknown, standard_range(0.1f), false,
                           "Simulated controls only; measured power and energy stay zero.",
                           CapabilitySupport::Supported, CapabilitySupport::Supported);
}

AdapterResult build(BuildContext c) {
  // The data directory is resolved again on each build, not remembered from an earlier one.
  return make_demo_charger(core::resolve_data_dir(), c.config, std::move(c.clock));
}

}  // namespace demo_row

const ChargerFamily& demo_family() {
  // Without a charger_key, two demo records are equal by kind alone. As register_map is set, two
  // configurations must also have equal register maps to count as the same charger.
  static const ChargerFamily row{
      .kind = kind_of<config::integration::Dummy>(),
      .tag = "dummy",
      .label = "Demo charger",
      .metrics_name = "demo",
      .probe = ProbeRoute::None,
      .checked = false,
      .simulated = true,
      .register_map = true,
      .capabilities = demo_row::capabilities,
      .build = demo_row::build,
  };
  return row;
}

}  // namespace corvane::charger_adapters
