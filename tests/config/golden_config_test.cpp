// A configuration that sets every key of every section away from its
// default, against hand-written golden texts of both written forms, and
// read back from both.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/io/yaml_reader.hpp"
#include "config/model.hpp"

namespace corvane::config {
namespace {

std::string read_golden_file(const char* name) {
  std::ifstream in(std::string(CORVANE_CONFIG_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Config full_config() {
  Config c = Config::default_config();
  c.product_metrics_enabled = true;
  c.charger_integration = integration::KebaModbus{"keba.local", 5020, 2500, 40000};
  c.modbus = {"10.0.0.5", 1502, 2, 201};
  c.device_instance = 42;
  c.position = 1;
  c.defaults = {6.3f, 32.0f};
  c.logging = {"debug", "warn", std::nullopt, "trace", "/var/log/corvane.log", "compact", 20, 3, false, true};

  ScheduleItem night;
  night.active = true;
  night.days = {0, 1, 2, 3, 4};
  night.start_time = "22:00";
  night.end_time = "06:00";
  night.max_current = 16.0f;
  night.enabled = 1;
  ScheduleItem morning;
  morning.active = false;
  morning.start_time = "08:00";
  morning.end_time = "10";
  morning.max_current = 6.3f;
  morning.max_price_per_kwh = -0.05;
  morning.min_battery_soc = 40.0;
  morning.days_mask = 31;
  morning.start = "07:00";
  morning.end = "null note";
  c.schedule.items = {night, morning};

  auto& k = c.controls;
  k.autostart = false;
  k.current_tolerance = 0.25f;
  k.update_difference_threshold = 0.2f;
  k.verification_delay = 1.5;
  k.max_retries = 5;
  k.watchdog_interval_seconds = 60;
  k.max_set_current = 32.0f;
  k.min_set_current = 8.0f;
  k.current_update_interval = 15000;
  k.verify_delay = 250;
  k.ev_reporting_lag_ms = 3000;
  k.single_phase_only = true;

  c.web = {"127.0.0.1", 8443, false, "operator", "s3cret", {"https://a.example", "http://b.example:8080"}};
  c.modbus_server.enabled = true;
  c.modbus_server.host = "192.168.1.50";
  c.modbus_server.port = 5020;
  c.modbus_server.unit_id = 3;
  c.modbus_server.evcs_model = EvcsModel::Ac22ns;
  c.victron_mqtt.enabled = true;
  c.victron_mqtt.broker_host = "venus.local";
  c.victron_mqtt.broker_port = 8883;
  c.victron_mqtt.client_id = "corvane-test";
  c.victron_mqtt.device_id = "CORVANE00042";
  c.victron_mqtt.management_ip = "192.168.1.50";
  c.victron_gx = {true, "192.168.1.20", 5021, 99};

  auto& e = c.evcs;
  e.custom_name = "Garage";
  e.auto_mode_type = AutoModeType::BatteryPowered;
  auto& a = e.auto_mode;
  a.start_soc_percent = 85;
  a.off_grid_min_soc_percent = 25;
  a.battery_emulation = true;
  a.emulated_battery_power_w = -1200;
  a.emulated_battery_soc_percent = 55;
  a.allow_battery_grid_power = false;
  a.battery_grid_power_timeout_min = 45;
  a.allow_low_excess_solar = true;
  a.low_excess_power_w = 700;
  a.start_abort_delay_s = 12;
  a.start_delay_max_s = 600;
  a.on_grid_detection_threshold_w = 250;
  a.feed_in_start_delay_s = 20;
  a.feed_in_stop_delay_s = 90;
  a.feed_in_start_grid_1p_w = -600;
  a.feed_in_start_grid_3p_w = -4200;
  a.feed_in_increase_grid_w = -300;
  a.feed_in_decrease_grid_w = 150;
  a.feed_in_battery_discharge_w = -50;
  a.feed_in_current_step_a = 0.3f;
  a.feed_in_time_step_ms = 1500;
  a.battery_start_delay_s = 35;
  a.battery_stop_delay_s = 65;
  a.balance_power_w = 800;
  a.balance_soc_max_percent = 70;
  a.sun_power_start_w = 150;
  a.grid_start_threshold_w = 30;
  a.battery_decrease_threshold_w = 450;
  a.grid_decrease_threshold_w = 350;
  a.discharge_detect_s = 9;
  a.next_try_timeout_s = 50;
  a.battery_time_step_s = 20;
  a.battery_current_step_a = 2.5f;
  a.feed_in_detection_grid_w = -2000;
  a.feed_in_detection = true;
  a.full_battery_soc_percent = 98;
  auto& p = e.phase_switch;
  p.multiple_relay_charging = true;
  p.manual_mode_phase = PhaseMode::ThreePhase;
  p.auto_mode_phase = PhaseMode::SingleOrThreePhase;
  p.three_phase_power_w = 5000;
  p.single_phase_power_w = 4000;
  p.phase_switch_interval_s = 120;
  p.relay_switch_delay_s = 15;
  p.phase_conditions_delay_s = 20;
  p.relays_off_delay_ms = 3000;
  p.manual_phase_from_state = true;
  p.auto_phase_from_state = true;
  auto& o = e.overload;
  o.overload_protection = true;
  o.input_current_limit_a = 20.5f;
  o.overload_restart_delay_s = 30;
  o.overload_cutoff_delay_s = 8;
  o.overload_reduction_timeout_min = 10;
  o.overload_reduction_count = 3;
  o.overload_reduction_percent = 25;
  o.inverter_temperature_protection = false;
  o.inverter_temperature_hold_s = 300;

  c.pricing.static_rate_eur_per_kwh = 0.31;
  c.pricing.currency_symbol = "CHF";
  c.updates = {false, false, true, true, 6, "https://github.com/example/corvane", "ghp_example"};
  c.poll_interval_ms = 1500;
  c.timezone = "Europe/Berlin";
  c.persistence_path = "/data/corvane/state-alt.json";
  return c;
}

TEST(GoldenConfig, YamlMatchesAndReadsBack) {
  const std::string golden = read_golden_file("full_config.yaml");
  EXPECT_EQ(full_config().to_yaml_text(), golden);

  auto doc = parse_yaml_document(golden);
  ASSERT_TRUE(doc) << doc.error().to_string();
  auto back = Config::from_yaml_value(*doc);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, full_config());
}

TEST(GoldenConfig, JsonMatchesAndReadsBack) {
  const std::string golden = read_golden_file("full_config.json");
  auto json = full_config().to_json_value();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->dump(2) + "\n", golden);

  auto back = Config::from_json_payload(nlohmann::json::parse(golden));
  ASSERT_TRUE(back) << back.error().message << " at " << back.error().path.to_string();
  EXPECT_EQ(*back, full_config());
}

}  // namespace
}  // namespace corvane::config
