#include "gx_sim/gx_simulator.hpp"

#include "modbus/codec.hpp"

namespace corvane::tools {

namespace {

bool multi_block_unit(std::uint8_t unit) {
  return unit == 5 || unit == 6 || unit == 7 || unit == 100;
}

std::uint16_t word(int v) {
  return static_cast<std::uint16_t>(v);
}

}  // namespace

GxSimulator::GxSimulator() : GxSimulator(Options{}) {}

GxSimulator::GxSimulator(Options options)
    : ModbusSimulator(ModbusSimulator::Options{options.host, options.port}), options_(std::move(options)) {
  const auto sys = options_.system_unit;
  set_words(sys, 808, {1200, 0, 0, 800, 0, 0});  // PV on output, PV on grid
  set_words(sys, 814, {0, 0, 0});
  set_words(sys, 817, {450, 300, 250});       // consumption
  set_words(sys, 820, {word(-50), 120, 80});  // grid
  set_words(sys, 823, {0, 0, 0, 1});          // 826: active input source, grid
  set_words(sys, 830, {0, 0, 0, 0});
  set_words(sys, 840, {524, 125, 655, 78, 1, 0, 0});  // 52.4 V, 12.5 A, 655 W, 78 %, charging
  set_words(sys, 850, {640});                         // DC PV
  set_inverter_answers(true);
  const auto inv = options_.inverter_unit;
  // The system unit has no Multi block unless it is the inverter.
  if (inv != sys) refuse(sys, 4522, modbus::exception::kIllegalDataAddress, false);
  if (inv == 0) return;
  if (multi_block_unit(inv)) {
    set_words(inv, 4522, {160});  // input current limit 16.0 A
    set_words(inv, 4528, {215});  // 21.5 °C
    set_words(inv, 4530, {9});    // inverting
    set_words(inv, 4532, {0});
    set_words(inv, 4538, {0});
  } else {
    set_words(inv, 22, {160});
    set_words(inv, 31, {9});
    set_words(inv, 34, {0});
    set_words(inv, 36, {0});
    set_words(inv, 61, {215});
  }
}

void GxSimulator::set_inverter_answers(bool answers) {
  std::vector<std::uint8_t> units{options_.system_unit};
  if (answers && options_.inverter_unit != 0) units.push_back(options_.inverter_unit);
  set_units(std::move(units));
}

}  // namespace corvane::tools
