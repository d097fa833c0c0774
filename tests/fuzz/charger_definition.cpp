// A charger register-map definition document: the YAML reader, the
// definition's records, and the profile resolved from it.
#include <cstddef>
#include <cstdint>

#include "charger_adapters/definition/charger_definition.hpp"
#include "config/model.hpp"
#include "fuzz_support.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto definition = charger_adapters::parse_definition_text(fuzz::as_text(data, size));
  if (!definition) return 0;
  config::ModbusConfig modbus;
  (void)charger_adapters::resolve_charger_profile(*definition, modbus);
  return 0;
}
