/*
 * Checks the JSON written from a driver snapshot and a vehicle snapshot. Two builders supply a
 * filled-in baseline. One test compares the whole document with a fixed text, and two table tests
 * apply one row's change to a fresh baseline and compare a single member or the vehicle status
 * object. The current time is passed in as a constant, so the ages that decide the vehicle status
 * come out the same on every run. A changed baseline value therefore has to be changed in the
 * expected text too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "web/http/json_response.hpp"
#include "web/status/document.hpp"

namespace corvane::web::status {
namespace {

using nlohmann::json;

// The snapshot timestamp in full_snapshot names this same second as text, so the baseline snapshot
// has age zero. Moving one without the other changes what the vehicle status tests see.
constexpr std::int64_t kNow = 1'714'564'800;  // 2024-05-01T12:00:00Z
// JSON has no NaN or infinity. The rows using these two constants expect null or a missing member,
// depending on the member.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Baseline for every test here. Fields left unset keep the defaults of their type and still show
// in the expected text, such as l3_voltage as 0.0 and firmware as null, so a changed default
// breaks the golden test as well.
driver::DriverSnapshot full_snapshot() {
  driver::DriverSnapshot s;
  s.timestamp = "2024-05-01T12:00:00+00:00";
  s.driver_state = "Running";
  s.charger_key = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  s.status_reason = driver::StatusReason{"charging", "Charging", "The vehicle is charging."};
  s.config_warnings = {ports::ConfigWarning{"w1", "Title", "Detail"}};
  s.mode = 1;
  s.start_stop = 1;
  s.auto_start = 1;
  // Position and status are written as numbers, 0 and 2 here, while most other enumerations in the
  // document become words.
  s.position = driver::Position::AcOutput;
  // 6.1 has no exact float form, so the document shows the widened value 6.099999904632568. The
  // limits 16 and 32 are exact and print as 16.0 and 32.0.
  s.set_current = 6.1f;
  s.applied_current = 6.0f;
  s.max_set_current = 16.0f;
  s.station_max_current = 32.0f;
  s.device_instance = 40;
  s.status = driver::EvcsStatus::Charging;
  // Written as a word: 0 gives "corvane", and a row below sets 1 and expects "gx".
  s.auto_control_source = 0;
  // With this value the document has no gx_controller member at all; the other controllers tested
  // below are written by name.
  s.gx_controller = driver::GxController::Gx;
  s.product_name = "Demo";
  s.serial = "S1";
  s.modbus_connected = true;
  s.charger_capabilities.current_limit = ports::CapabilitySupport::Supported;
  s.charger_capabilities.charging_enabled = ports::CapabilitySupport::Supported;
  s.charger_capabilities.phase_switching = ports::CapabilitySupport::Unsupported;
  // The float step of 0.1 widens to 0.10000000149011612 in the expected text; both limits are
  // exact.
  s.charger_capabilities.current_range = ports::CurrentRange{6.0f, 32.0f, 0.1f};
  s.charger_capabilities.required_telemetry = ports::RequiredTelemetry{true, false, false};
  s.charger_telemetry.voltages = true;
  s.charger_telemetry.currents = true;
  // The absent error is written as null inside the command object. Rows below change this command
  // through the optional, so it has to be present in the baseline.
  s.charger_command = ports::ChargerCommandStatus{ports::ChargerCommand::enable(true), 3,
                                                  ports::ChargerCommandState::Confirmed, std::nullopt};
  s.ac_power = 1380.0;
  s.ac_current = 6.0;
  s.l1_voltage = 230.0;
  // Gives the golden document one reading that is not a number, written as null. l3_voltage, left
  // at its default, is written as 0.0, which keeps "unknown" and "zero" apart.
  s.l2_voltage = std::numeric_limits<double>::quiet_NaN();
  s.l1_current = 6.0;
  s.l1_power = 1380.0;
  s.total_energy_kwh = 1234.5;
  s.active_phases = 1;
  s.detected_phases = 1;
  s.max_detected_phases = 1;
  // Two members of this block stay unset, safe_current_a and setpoint_accounted, and appear as
  // null instead of being left out.
  s.current_setpoint_diagnostics.actual_applied_current_a = 6.0;
  s.current_setpoint_diagnostics.requested_current_a = 6.5;
  s.current_setpoint_diagnostics.valid_time_s = 30;
  s.current_setpoint_diagnostics.charging_allowed = true;
  // The number 1 becomes "single_phase_only" in the document. It is separate from the
  // single_phase_only flag, which stays false here.
  s.charging_phase_capability = 1;
  s.pricing_currency = "EUR";
  s.energy_rate = 0.25;
  // Zero is a real duration and must be written as 0; a row below resets the field and expects
  // null.
  s.poll_duration_ms = 0;
  s.total_polls = 100;
  s.overrun_count = 2;
  s.poll_interval_ms = 2000;
  // The optional must hold a value before the next line writes through it. One step gets a time,
  // and the steps without one are written as null.
  s.poll_steps_ms = driver::PollStepTimings{};
  s.poll_steps_ms->read_voltages_ms = 5;
  s.gx_connected = true;
  s.gx_control_link = driver::GxLink::Up;
  s.gx_data_age_ms = 120;
  // The per-phase grid values, the consumption values and the battery power, voltage and current
  // stay unset, so the golden text covers null beside real readings.
  s.gx_values.pv_w = 3000.0;
  s.gx_values.grid_w = 100.5;
  s.gx_values.battery_soc = 80.0;
  s.gx_values.battery_state = 1;
  s.gx_values.active_input_source = 0;
  s.gx_values.vebus_state = 9;
  // Filled locally and then assigned to the snapshot's optional. Flags not set here, such as
  // communication_lost and pv_detected.on_grid, show as false, and both inverter alarms as 0.
  driver::GxDataView g;
  g.freshness = driver::GxDataFreshness::Valid;
  g.on_grid = true;
  g.pv_detected.on_output = true;
  g.pv_detected.dc = true;
  g.inverter.kind = driver::InverterKind::VeBus;
  g.inverter.unit_id = 227;
  g.inverter.ac_input_current_limit_a = 32.0;
  g.inverter.state = 9;
  g.inverter.battery_temperature_c = 25.5;
  s.gx_data = g;
  s.excess_pv_power_w = 1500.0f;
  // The two countdowns and the waiting reason are left alone: they show as 0, 0 and null. Rows
  // below set a waiting reason through the optional, which relies on it being filled here.
  driver::AutoView a;
  a.algorithm = driver::AutoAlgorithm::FeedIn;
  a.state = driver::AutoState::Charging;
  a.setpoint_a = 6.5f;
  a.feed_in_detected = true;
  a.car_phases = 1;
  s.auto_view = a;

  // A reference into the snapshot, as are the block references below, so what is written through
  // them is part of the returned value.
  auto& e = s.evcs;
  e.min_current = 6;
  e.custom_name = "Garage";
  // Written as the number 0 under evcs, although the algorithm of the auto view with the same
  // meaning is written as the word "feed_in".
  e.auto_mode_type = config::AutoModeType::FeedIn;
  // No two numbers in this block are equal, so a writer that takes a value from the wrong field
  // fails the golden test. Keep that when adding a setting: 32 and 33 for the two start delays,
  // for instance, tell the battery delay from the feed-in delay.
  auto& m = e.auto_mode;
  m.allow_battery_grid_power = true;
  m.allow_low_excess_solar = false;
  m.balance_power_w = 501;
  m.balance_soc_max_percent = 81;
  m.battery_current_step_a = 1.5f;
  m.battery_decrease_threshold_w = 402;
  m.battery_emulation = true;
  m.battery_grid_power_timeout_min = 31;
  m.battery_start_delay_s = 32;
  m.battery_stop_delay_s = 63;
  m.battery_time_step_s = 14;
  m.discharge_detect_s = 7;
  m.emulated_battery_power_w = -5;
  m.emulated_battery_soc_percent = 97;
  m.feed_in_battery_discharge_w = -101;
  // Another inexact float: it appears as 0.20000000298023224, whereas the battery step of 1.5
  // above is exact.
  m.feed_in_current_step_a = 0.2f;
  m.feed_in_decrease_grid_w = 251;
  m.feed_in_detection = false;
  m.feed_in_detection_grid_w = -1501;
  m.feed_in_increase_grid_w = -252;
  m.feed_in_start_delay_s = 33;
  m.feed_in_start_grid_1p_w = -503;
  m.feed_in_start_grid_3p_w = -1403;
  m.feed_in_stop_delay_s = 64;
  m.feed_in_time_step_ms = 1001;
  m.full_battery_soc_percent = 98;
  m.grid_decrease_threshold_w = 404;
  m.grid_start_threshold_w = 26;
  m.low_excess_power_w = 505;
  m.next_try_timeout_s = 46;
  m.off_grid_min_soc_percent = 21;
  m.on_grid_detection_threshold_w = 11;
  m.start_abort_delay_s = 12;
  m.start_delay_max_s = 301;
  m.start_soc_percent = 91;
  m.sun_power_start_w = 102;
  auto& p = e.phase;
  p.multiple_relay_charging = true;
  // The phase modes are written as words, "three_phase" here and "single_or_three_phase" for the
  // next one.
  p.manual_mode_phase = config::PhaseMode::ThreePhase;
  p.auto_mode_phase = config::PhaseMode::SingleOrThreePhase;
  p.three_phase_power_w = 4801;
  p.single_phase_power_w = 4302;
  p.phase_switch_interval_s = 61;
  p.relay_switch_delay_s = 13;
  p.phase_conditions_delay_s = 16;
  p.relays_off_delay_ms = 2003;
  // These two flags are written when true and left out when false, so the golden text holds the
  // manual one and lacks the automatic one. Two rows below test the opposite values.
  p.manual_phase_from_state = true;
  p.auto_phase_from_state = false;
  auto& o = e.protection;
  o.overload_protection = true;
  o.input_current_limit_a = 16.5f;
  o.overload_restart_delay_s = 11;
  o.overload_cutoff_delay_s = 6;
  o.overload_reduction_timeout_min = 4;
  o.overload_reduction_count = 2;
  o.overload_reduction_percent = 25;
  o.inverter_temperature_protection = false;
  o.inverter_temperature_hold_s = 61;
  // Off is the reason phases cannot be switched and is written as blocked_by "off"; with Available
  // the same member is null.
  e.phases = driver::EvcsPhaseBlock{driver::PhaseAvailability::Off, 0, 1, 1, 1, 1};
  e.alarms.errors = 1;
  // Fault numbers are translated to names: 0 becomes "ground_fault".
  e.alarms.faults = {0};
  e.alarms.active = {{"E-01", "GND not present"}};
  return s;
}

// A vehicle reading 10 s old, well inside the 45 s that the vehicle status tests accept. The brand
// stays unset and is written as null.
VehicleSnapshot matched_vehicle() {
  VehicleSnapshot v;
  v.status = status::VehicleStatus::Matched;
  v.observed_at = kNow - 10;
  VehicleData d;
  d.soc = 55.5;
  d.target_soc = 80.0;
  d.range_km = 120.0;
  d.battery_capacity_kwh = 64.0;
  // Written as plain epoch seconds: 1714564800 - 30 gives 1714564770. The observation time above
  // becomes 1714564790 in the same way, inside the vehicle object.
  d.last_contact = kNow - 30;
  d.name = "Car";
  d.model = "Model";
  v.vehicle = d;
  return v;
}

// Compares the entire text, so a new, renamed or dropped member fails here, as does a number that
// changes from 6.0 to 6. Members stand in alphabetical order at each level, so a new one goes in
// its sorted place.
TEST(StatusDocument, GoldenDocument) {
  // The adjacent raw literals join into one string with nothing between them, so each piece must
  // carry its own commas and the line breaks add no whitespace.
  const std::string expected =
      R"({"ac_current":6.0,"ac_power":1380.0,"active_phases":1,"applied_current":6.0,)"
      R"("auto":{"algorithm":"feed_in","car_phases":1,"feed_in_detected":true,"setpoint_a":6.5,"start_in_s":0,)"
      R"("state":"charging","stop_in_s":0,"waiting_for":null},)"
      R"("auto_control_source":"corvane","auto_start":1,)"
      R"("charger_capabilities":{"charging_enabled":"supported","current_limit":"supported",)"
      R"("current_range":{"max_a":32.0,"min_a":6.0,"step_a":0.10000000149011612},"phase_switch_guidance":null,)"
      R"("phase_switching":"unsupported","required_telemetry":{"currents":false,"powers":false,"status":true}},)"
      R"("charger_command":{"command":{"kind":"enabled","value":true},"error":null,"id":3,"status":"confirmed"},)"
      R"("charger_credentials_refused":false,"charger_identifier":null,)"
      R"("charger_key":"0f1e2d3c4b5a69788796a5b4c3d2e1f0",)"
      R"("charger_telemetry":{"currents":true,"energy":false,"phase_powers":false,"phases":false,"powers":false,)"
      R"("setpoint":false,"status":false,"voltages":true},)"
      R"("charging_phase_capability":"single_phase_only",)"
      R"("config_warnings":[{"code":"w1","detail":"Detail","title":"Title"}],)"
      R"("current_setpoint_diagnostics":{"actual_applied_current_a":6.0,"charging_allowed":true,)"
      R"("requested_current_a":6.5,"safe_current_a":null,"setpoint_accounted":null,"valid_time_s":30},)"
      R"("demo_charger":false,"detected_phases":1,"device_instance":40,"driver_state":"Running","energy_rate":0.25,)"
      R"("evcs":{"alarms":{"active":[{"code":"E-01","title":"GND not present"}],"errors":1,"faults":["ground_fault"],)"
      R"("notification":0,"warnings":0},)"
      R"("auto":{"allow_battery_grid_power":true,"allow_low_excess_solar":false,"balance_power_w":501,)"
      R"("balance_soc_max_percent":81,"battery_current_step_a":1.5,"battery_decrease_threshold_w":402,)"
      R"("battery_emulation":true,"battery_grid_power_timeout_min":31,"battery_start_delay_s":32,)"
      R"("battery_stop_delay_s":63,"battery_time_step_s":14,"discharge_detect_s":7,"emulated_battery_power_w":-5,)"
      R"("emulated_battery_soc_percent":97,"feed_in_battery_discharge_w":-101,)"
      R"("feed_in_current_step_a":0.20000000298023224,"feed_in_decrease_grid_w":251,"feed_in_detection":false,)"
      R"("feed_in_detection_grid_w":-1501,"feed_in_increase_grid_w":-252,"feed_in_start_delay_s":33,)"
      R"("feed_in_start_grid_1p_w":-503,"feed_in_start_grid_3p_w":-1403,"feed_in_stop_delay_s":64,)"
      R"("feed_in_time_step_ms":1001,"full_battery_soc_percent":98,"grid_decrease_threshold_w":404,)"
      R"("grid_start_threshold_w":26,"low_excess_power_w":505,"next_try_timeout_s":46,)"
      R"("off_grid_min_soc_percent":21,"on_grid_detection_threshold_w":11,"start_abort_delay_s":12,)"
      R"("start_delay_max_s":301,"start_soc_percent":91,"sun_power_start_w":102},)"
      R"("auto_mode_type":0,"custom_name":"Garage","min_current":6,)"
      R"("phase":{"auto_mode_phase":"single_or_three_phase","manual_mode_phase":"three_phase",)"
      R"("manual_phase_from_state":true,"multiple_relay_charging":true,"phase_conditions_delay_s":16,)"
      R"("phase_switch_interval_s":61,"relay_switch_delay_s":13,"relays_off_delay_ms":2003,)"
      R"("single_phase_power_w":4302,"three_phase_power_w":4801},)"
      R"("phases":{"blocked_by":"off","car_phases":1,"gx_phases":1,"nr_of_phases":1,"supported_phases":1,)"
      R"("verified":false},)"
      R"("protection":{"input_current_limit_a":16.5,"inverter_temperature_hold_s":61,)"
      R"("inverter_temperature_protection":false,"overload_cutoff_delay_s":6,"overload_protection":true,)"
      R"("overload_reduction_count":2,"overload_reduction_percent":25,"overload_reduction_timeout_min":4,)"
      R"("overload_restart_delay_s":11},"stopping":false},)"
      R"("excess_pv_power_w":1500.0,"external_control_active":false,"external_requested_current":0.0,)"
      R"("external_requested_phases":0,"firmware":null,)"
      R"("gx_ac_consumption_l1_w":null,"gx_ac_consumption_l2_w":null,"gx_ac_consumption_l3_w":null,)"
      R"("gx_ac_consumption_w":null,"gx_active_input_source":0,"gx_battery_current_a":null,)"
      R"("gx_battery_power_w":null,"gx_battery_soc":80.0,"gx_battery_state":1,"gx_battery_voltage_v":null,)"
      R"("gx_connected":true,"gx_control_link":"up",)"
      R"("gx_data":{"communication_lost":false,"freshness":"valid","inverter":{"ac_input_current_limit_a":32.0,)"
      R"("battery_temperature_c":25.5,"high_temperature_alarm":0,"kind":"ve_bus","overload_alarm":0,"state":9,)"
      R"("unit_id":227},"on_grid":true,"pv_detected":{"dc":true,"on_grid":false,"on_output":true}},)"
      R"("gx_data_age_ms":120,"gx_grid_l1_w":null,"gx_grid_l2_w":null,"gx_grid_l3_w":null,)"
      R"("gx_grid_power_w":100.5,"gx_pv_power_w":3000.0,"gx_vebus_state":9,)"
      R"("l1_current":6.0,"l1_power":1380.0,"l1_voltage":230.0,"l2_current":0.0,"l2_power":0.0,"l2_voltage":null,)"
      R"("l3_current":0.0,"l3_power":0.0,"l3_voltage":0.0,)"
      R"("max_detected_phases":1,"max_set_current":16.0,"modbus_connected":true,"mode":1,"overrun_count":2,)"
      R"("poll_duration_ms":0,"poll_interval_ms":2000,)"
      R"("poll_steps_ms":{"compute_effective_ms":null,"finalize_cycle_ms":null,"pv_excess_ms":null,)"
      R"("read_currents_ms":null,"read_energy_ms":null,"read_powers_ms":null,"read_station_max_ms":null,)"
      R"("read_status_ms":null,"read_voltages_ms":5,"snapshot_build_ms":null,"write_current_ms":null},)"
      R"("position":0,"pricing_currency":"EUR","product_name":"Demo","restart_required":null,"serial":"S1",)"
      R"("session":{"charging_time_sec":0,"current_session":null,"last_session":null,"price_source":"static"},)"
      R"("set_current":6.099999904632568,"single_phase_only":false,"start_stop":1,"station_max_current":32.0,)"
      R"("status":2,"status_reason":{"code":"charging","detail":"The vehicle is charging.","title":"Charging"},)"
      R"("timestamp":"2024-05-01T12:00:00+00:00","total_energy_kwh":1234.5,"total_polls":100,)"
      R"("vehicle_status":{"state":"matched","vehicle":{"battery_capacity_kwh":64.0,"brand":null,)"
      R"("last_contact":1714564770,"model":"Model","name":"Car","observed_at":1714564790,"range_km":120.0,)"
      R"("soc":55.5,"target_soc":80.0}}})";
  // With this time the snapshot is 0 s old and the vehicle reading 10 s, so the document includes
  // the matched vehicle with its data.
  const auto doc = write_status_snapshot(full_snapshot(), matched_vehicle(), kNow);
  EXPECT_EQ(http::compact_json(doc), expected);
}

// One change to the full snapshot and what it does to one member ("-" for a
// member that must be absent).
struct NullCase {
  const char* name;
  // Runs on a fresh copy of the baseline. It may leave the value as it was, as resetting the
  // recovery stage does, when the row is about the default.
  std::function<void(driver::DriverSnapshot&)> change;
  // A JSON pointer from the root of the document, with a leading slash and one slash per level, as
  // in "/evcs/phases/blocked_by".
  const char* pointer;
  // Compact JSON text, so an expected string carries its own quotes. A lone minus sign is not
  // valid JSON, which keeps the marker for absence from matching a real value.
  const char* expected;
};

// Shared by the rows that look at a session in progress. The saved cost stays unset and must be
// missing from the document, while the grid energy, also untouched, is written as 0.0.
void running_session(driver::DriverSnapshot& s) {
  // emplace puts a default session into the optional and returns a reference to it, through which
  // the next lines fill it in.
  auto& r = s.session.current.emplace();
  r.id = "s1";
  // 95 s before 12:00:00 is 11:58:25, the start_ts the row expects as UTC text.
  r.start_time = ports::UtcTime{std::chrono::seconds(kNow - 95)};
  r.energy_delivered_kwh = 1.5;
  r.cost = 0.3;
  // Here a value that is not finite makes the member disappear from the session, unlike a reading
  // such as l1_voltage, which turns into null.
  r.pv_energy_delivered_kwh = kNaN;
  s.session.charging_time_s = 95;
  s.session.price_source = "vrm";
}

// Pins down which members become null when they have no value and which vanish. A client can tell
// the two apart, so moving a member from one group to the other changes the format. Rows also
// cover the words written for enumerations and the contents of nested objects.
TEST(StatusDocument, NullAndOmittedMembers) {
  const std::vector<NullCase> cases = {
      {"nan reading", [](auto& s) { s.l1_voltage = kNaN; }, "/l1_voltage", "null"},
      {"infinite f32", [](auto& s) { s.set_current = kInf; }, "/set_current", "null"},
      {"infinite max current", [](auto& s) { s.max_set_current = -kInf; }, "/max_set_current", "null"},
      {"absent rate", [](auto& s) { s.energy_rate.reset(); }, "/energy_rate", "null"},
      {"nan rate", [](auto& s) { s.energy_rate = kNaN; }, "/energy_rate", "null"},
      {"absent gx value", [](auto& s) { s.gx_values.pv_w.reset(); }, "/gx_pv_power_w", "null"},
      {"absent link", [](auto& s) { s.modbus_connected.reset(); }, "/modbus_connected", "null"},
      {"no command", [](auto& s) { s.charger_command.reset(); }, "/charger_command", "null"},
      {"no reason", [](auto& s) { s.status_reason.reset(); }, "/status_reason", "null"},
      {"no step timings", [](auto& s) { s.poll_steps_ms.reset(); }, "/poll_steps_ms", "null"},
      {"no poll duration", [](auto& s) { s.poll_duration_ms.reset(); }, "/poll_duration_ms", "null"},
      {"no auto", [](auto& s) { s.auto_view.reset(); }, "/auto", "-"},
      {"no gx data", [](auto& s) { s.gx_data.reset(); }, "/gx_data", "-"},
      {"no control link", [](auto& s) { s.gx_control_link.reset(); }, "/gx_control_link", "-"},
      {"control link down", [](auto& s) { s.gx_control_link = driver::GxLink::Down; }, "/gx_control_link",
       "\"down\""},
      {"no recovery stage", [](auto& s) { s.config_recovery_stage.reset(); }, "/config_recovery_stage", "-"},
      {"restart required",
       [](auto& s) { s.restart_required = driver::RestartRequired{{"persistence_path", "web.port"}, true, "", 8443}; },
       "/restart_required",
       R"({"fields":["persistence_path","web.port"],"on_gx":true,"web_host":"","web_port":8443})"},
      {"demo charger", [](auto& s) { s.demo_charger = true; }, "/demo_charger", "true"},
      {"no charger set up", [](auto& s) { s.charger_key.reset(); }, "/charger_key", "null"},
      {"recovery stage", [](auto& s) { s.config_recovery_stage = "peblar"; }, "/config_recovery_stage",
       "\"peblar\""},
      {"no controller", [](auto& s) { s.gx_controller = driver::GxController::Gx; }, "/gx_controller", "-"},
      {"dynamic ess", [](auto& s) { s.gx_controller = driver::GxController::DynamicEss; }, "/gx_controller",
       "\"dynamic_ess\""},
      {"opportunity loads", [](auto& s) { s.gx_controller = driver::GxController::OpportunityLoads; },
       "/gx_controller", "\"opportunity_loads\""},
      {"gx drives auto", [](auto& s) { s.auto_control_source = 1; }, "/auto_control_source", "\"gx\""},
      {"no phase status", [](auto& s) { s.single_phase_status.reset(); }, "/single_phase_status", "-"},
      {"phase verified", [](auto& s) { s.single_phase_status = driver::SinglePhaseState::Verified; },
       "/single_phase_status", "\"verified\""},
      {"phase rejected", [](auto& s) { s.single_phase_status = driver::SinglePhaseState::Rejected; },
       "/single_phase_status", "\"rejected\""},
      {"no attempt", [](auto& s) { s.single_phase_last_attempt.reset(); }, "/single_phase_last_attempt", "-"},
      {"attempt",
       [](auto& s) {
         // The fields left alone show their defaults: one requested phase, false for the rejection
         // and exhaustion flags, and null for both errors and the reported phases.
         driver::SinglePhaseAttempt a;
         // Not a real time; the row shows that the text is passed on as it stands.
         a.timestamp = "t";
         a.write_succeeded = true;
         s.single_phase_last_attempt = a;
       },
       "/single_phase_last_attempt",
       R"({"readback_error":null,"reported_phases":null,"requested_phases":1,"retries_exhausted":false,)"
       R"("timestamp":"t","write_error":null,"write_rejected":false,"write_succeeded":true})"},
      {"no custom name", [](auto& s) { s.evcs.custom_name.reset(); }, "/evcs/custom_name", "null"},
      {"switching possible", [](auto& s) { s.evcs.phases.blocked_by = driver::PhaseAvailability::Available; },
       "/evcs/phases/blocked_by", "null"},
      {"stop unconfirmed",
       [](auto& s) { s.evcs.phases.blocked_by = driver::PhaseAvailability::StopUnconfirmed; },
       "/evcs/phases/blocked_by", "\"stop_unconfirmed\""},
      {"manual from state off", [](auto& s) { s.evcs.phase.manual_phase_from_state = false; },
       "/evcs/phase/manual_phase_from_state", "-"},
      {"auto from state on", [](auto& s) { s.evcs.phase.auto_phase_from_state = true; },
       "/evcs/phase/auto_phase_from_state", "true"},
      {"unknown fault",
       [](auto& s) {
         // 6 has a name and 42 has none, so the second is written as "other". The list keeps its
         // length and order.
         s.evcs.alarms.faults = {6, 42};
       },
       "/evcs/alarms/faults", R"(["over_temperature","other"])"},
      {"overload wait", [](auto& s) { s.auto_view->waiting_for = driver::auto_reason::Overload{}; },
       "/auto/waiting_for", R"({"check":"overload"})"},
      {"feed-in wait",
       [](auto& s) {
         // The values are, in order, the grid power, the threshold and the multi-phase flag. The
         // output sorts them by name, which puts multi_phase between the two numbers.
         s.auto_view->waiting_for = driver::auto_reason::FeedInGrid{-300, -500, true};
       },
       "/auto/waiting_for",
       R"({"check":"feed_in_grid","grid_w":-300,"multi_phase":true,"threshold_w":-500})"},
      {"battery algorithm", [](auto& s) { s.auto_view->algorithm = driver::AutoAlgorithm::BatteryPowered; },
       "/auto/algorithm", "\"battery_powered\""},
      {"current command",
       [](auto& s) { s.charger_command->command = ports::ChargerCommand::current_limit(6.1f); },
       "/charger_command/command", R"({"kind":"current_limit","value":6.099999904632568})"},
      {"failed command",
       [](auto& s) {
         // Works on the command the baseline holds, with its state changed along with the error;
         // the row itself compares the error.
         s.charger_command->state = ports::ChargerCommandState::Failed;
         s.charger_command->error = "refused";
       },
       "/charger_command/error", "\"refused\""},
      {"inverter unknown", [](auto& s) { s.gx_data->inverter.kind = driver::InverterKind::None; },
       "/gx_data/inverter/kind", "null"},
      {"inverter multi rs", [](auto& s) { s.gx_data->inverter.kind = driver::InverterKind::MultiRs; },
       "/gx_data/inverter/kind", "\"multi_rs\""},
      {"stale gx", [](auto& s) { s.gx_data->freshness = driver::GxDataFreshness::NotReady; },
       "/gx_data/freshness", "\"not_ready\""},
      {"running session", running_session, "/session/start_ts", "\"2024-05-01T11:58:25Z\""},
      {"session energy", running_session, "/session/energy_delivered_kwh", "1.5"},
      {"session cost", running_session, "/session/cost", "0.3"},
      {"session grid energy", running_session, "/session/grid_energy_delivered_kwh", "0.0"},
      {"session saving unknown", running_session, "/session/saved_cost", "-"},
      {"session pv energy not finite", running_session, "/session/pv_energy_delivered_kwh", "-"},
      {"session record", running_session, "/session/current_session/id", "\"s1\""},
      {"session time", running_session, "/session/charging_time_sec", "95"},
      {"session price source", running_session, "/session/price_source", "\"vrm\""},
      {"last session", [](auto& s) { s.session.last.emplace().id = "s0"; }, "/session/last_session/id",
       "\"s0\""},
      {"no running session", [](auto& s) { s.session.last.emplace(); }, "/session/start_ts", "-"},
      {"demo session", [](auto& s) { s.session = driver::SessionView{.demo = true}; }, "/session",
       R"({"charging_time_sec":0,"cost":0.0,"energy_delivered_kwh":0.0,"saved_cost":0.0})"},
  };
  for (const auto& c : cases) {
    // A new baseline per row, so no change reaches a later row and the order of the table does not
    // matter.
    auto s = full_snapshot();
    c.change(s);
    const auto doc = write_status_fields(s);
    const json::json_pointer ptr(c.pointer);
    if (std::string(c.expected) == "-") {
      // A member that is present with the value null also fails this check, because contains looks
      // for the key and not for a value.
      EXPECT_FALSE(doc.contains(ptr)) << c.name;
    } else {
      // Must come before the lookup below, since at throws for a missing member. A failed
      // assertion ends the whole test, leaving later rows unchecked, while a failed EXPECT lets
      // the loop go on.
      ASSERT_TRUE(doc.contains(ptr)) << c.name;
      EXPECT_EQ(http::compact_json(doc.at(ptr)), c.expected) << c.name;
    }
  }
}

struct VehicleCase {
  const char* name;
  // Gets both snapshots, because the state depends on the charger side and on the vehicle reading
  // together.
  std::function<void(driver::DriverSnapshot&, VehicleSnapshot&)> change;
  // The whole vehicle status object as compact JSON. Rows that would carry vehicle data clear it
  // first, which keeps this text short.
  const char* expected;
};

// A match is reported when the driver runs, its link is known to be up, its snapshot is 0 to 15 s
// old and the vehicle reading is at most 45 s old. Otherwise the state is "unavailable", or
// "disconnected" when the charger sees no vehicle. In those cases the vehicle is null even though
// the baseline still holds its data.
TEST(StatusDocument, VehicleStatus) {
  const std::vector<VehicleCase> cases = {
      {"matched and fresh", [](auto&, auto& v) { v.vehicle.reset(); },
       R"({"state":"matched","vehicle":null})"},
      {"observer disabled", [](auto&, auto& v) { v.status = status::VehicleStatus::Disabled; },
       R"({"state":"disabled","vehicle":null})"},
      {"disabled whatever the charger says",
       [](auto& s, auto& v) {
         // The unreadable timestamp alone would give "unavailable"; together with a disabled
         // observer the answer stays "disabled", so that state takes precedence.
         v.status = status::VehicleStatus::Disabled;
         s.timestamp = "garbage";
       },
       R"({"state":"disabled","vehicle":null})"},
      {"charger sees no vehicle", [](auto& s, auto&) { s.status = driver::EvcsStatus::Disconnected; },
       R"({"state":"disconnected","vehicle":null})"},
      {"fault status", [](auto& s, auto&) { s.status = driver::evcs_status_from_number(8); },
       R"({"state":"unavailable","vehicle":null})"},
      {"snapshot 15 s old",
       [](auto& s, auto& v) {
         // Exactly 15 s before the current time and still accepted. The next row, one second
         // older, is not, which fixes the limit as inclusive.
         s.timestamp = "2024-05-01T11:59:45Z";
         v.vehicle.reset();
       },
       R"({"state":"matched","vehicle":null})"},
      {"snapshot 16 s old", [](auto& s, auto&) { s.timestamp = "2024-05-01T11:59:44Z"; },
       R"({"state":"unavailable","vehicle":null})"},
      {"snapshot in the future", [](auto& s, auto&) { s.timestamp = "2024-05-01T12:00:01Z"; },
       R"({"state":"unavailable","vehicle":null})"},
      {"timestamp unreadable", [](auto& s, auto&) { s.timestamp = "yesterday"; },
       R"({"state":"unavailable","vehicle":null})"},
      {"driver not running", [](auto& s, auto&) { s.driver_state = "Error"; },
       R"({"state":"unavailable","vehicle":null})"},
      {"link down", [](auto& s, auto&) { s.modbus_connected = false; },
       R"({"state":"unavailable","vehicle":null})"},
      {"link unknown", [](auto& s, auto&) { s.modbus_connected.reset(); },
       R"({"state":"unavailable","vehicle":null})"},
      {"reading 46 s old", [](auto&, auto& v) { v.observed_at = kNow - 46; },
       R"({"state":"unavailable","vehicle":null})"},
      {"reading 45 s old",
       [](auto&, auto& v) {
         // The reading's age limit is inclusive as well: 45 s passes here, and the row with 46 s
         // gives "unavailable".
         v.observed_at = kNow - 45;
         v.vehicle.reset();
       },
       R"({"state":"matched","vehicle":null})"},
      {"reading without time", [](auto&, auto& v) { v.observed_at.reset(); },
       R"({"state":"unavailable","vehicle":null})"},
      {"ambiguous without data",
       [](auto&, auto& v) {
         // With a fresh snapshot and reading, the ambiguous state is passed on under its own name
         // and not folded into "unavailable".
         v.status = status::VehicleStatus::Ambiguous;
         v.vehicle.reset();
       },
       R"({"state":"ambiguous","vehicle":null})"},
  };
  for (const auto& c : cases) {
    auto s = full_snapshot();
    auto v = matched_vehicle();
    // Both snapshots are new for each row, so a row names just what differs from a fresh match.
    c.change(s, v);
    EXPECT_EQ(http::compact_json(write_vehicle_status(s, v, kNow)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace corvane::web::status
