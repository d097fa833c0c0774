// "state.json" as the store loads it at start (a file written by an older
// release, by hand, or torn): the store's load with its checks, then the
// text it would save, which must read back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "persistence/state_store.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  (void)persistence::parse_persistent_state(text);
  const auto path = fuzz::write_scratch_file("state.json", text);
  persistence::DataStore store(path.string());
  if (!store.load()) return 0;
  for (const char* name : {"mode", "start_stop", "auto_start", "position", "desired_phases", "set_current",
                           "phase_verification", "insufficient_solar_start", "lifetime_energy_kwh"}) {
    (void)store.get_json(name);
  }
  auto written = persistence::serialize_persistent_state(store.state());
  if (written && !persistence::parse_persistent_state(*written)) {
    std::fprintf(stderr, "the saved state does not read back:\n%s\n", written->c_str());
    std::abort();
  }
  return 0;
}
