// Settings of earlier releases: the refusals with their fields and texts,
// and the key migrations with their conversions. Documents are written as
// YAML and compared as JSON values (keys in byte order).
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/io/json_doc.hpp"
#include "config/io/yaml_reader.hpp"
#include "config/legacy_settings.hpp"

namespace corvane::config {
namespace {

// A parse failure is recorded without stopping the test, because a function that returns a value
// cannot use the ASSERT macros. The caller then goes on with a default-constructed DocValue, so
// later mismatches in the same row may only follow from the YAML text printed here.
DocValue doc(const char* yaml) {
  auto d = parse_yaml_document(yaml);
  EXPECT_TRUE(d) << yaml;
  return d ? std::move(*d) : DocValue();
}

// One text serves three fields: modbus.socket_slave_id, modbus.station_slave_id and
// modbus.charger_type. The refusal therefore has to be told apart by its field, not by its
// message. The adjacent literals join into one string, so the spaces at their ends matter.
constexpr const char* kSlaveIds =
    "Legacy slave-ID fields are not supported; use modbus.socket_id (1 or 2). The station ID is fixed at "
    "200.";
constexpr const char* kTibber =
    "Legacy Tibber configuration is no longer supported; remove the tibber section and use static pricing "
    "with "
    "time-based scheduling.";

// Several rows hold two refused settings to pin which one is reported: tibber comes before
// registers and modbus keys, pricing.source before schedule.mode, and modbus keys before
// registers, whatever their order in the YAML. A refused key counts even when its value is null or
// empty. Keys are matched with case, so "Tibber" passes as a key, while the values of source and
// mode ignore case: "TiBbEr" is refused. A trailing space or a list in place of the text is not a
// match.
TEST(LegacyRefusals, FieldsTextsAndOrder) {
  struct Row {
    const char* yaml;
    const char* field;  // "" when nothing is refused
    const char* message;
  };
  const Row rows[] = {
      {"tibber: null", "tibber", kTibber},
      {"registers: {}\ntibber: {}", "tibber", kTibber},
      {"modbus: {charger_type: x}\ntibber: 1", "tibber", kTibber},
      {"Tibber: {}", "", ""},
      {"pricing: {source: TiBbEr}", "pricing.source",
       "Legacy Tibber pricing source is no longer supported; use the default static pricing configuration."},
      {"schedule: {mode: tibber}\npricing: {source: tibber}", "pricing.source",
       "Legacy Tibber pricing source is no longer supported; use the default static pricing configuration."},
      {"schedule: {mode: Tibber}", "schedule.mode",
       "Legacy Tibber scheduling mode is no longer supported; use time-based scheduling."},
      {"pricing: tibber\nschedule: [tibber]", "", ""},
      {"pricing: {source: [tibber]}\nschedule: {mode: 'tibber '}", "", ""},
      {"modbus: {socket_slave_id: 1}", "modbus.socket_slave_id", kSlaveIds},
      {"modbus: {charger_type: x, station_slave_id: 200}", "modbus.station_slave_id", kSlaveIds},
      {"modbus: {charger_type: null}\nregisters: 1", "modbus.charger_type", kSlaveIds},
      {"registers: []", "registers",
       "Legacy charger register mappings are no longer supported; select a supported charger integration."},
      {"modbus: 5\nregisters: 1", "registers",
       "Legacy charger register mappings are no longer supported; select a supported charger integration."},
      {"modbus: {ip: 10.0.0.1}\npricing: {source: static}", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.yaml);
    DocValue d = doc(row.yaml);
    // The rules edit the document in place, so the copy must be taken before the call.
    const DocValue before = d;
    auto r = apply_legacy_settings_rules(d);
    // Tests the first character, since comparing the pointer with "" would compare addresses.
    // Accepted rows skip the checks below, which need an error to read. They are not compared with
    // the copy either, because an accepted mapping goes on to the migrations and may change.
    if (*row.field == '\0') {
      EXPECT_TRUE(r);
      continue;
    }
    // Reading the error needs a failed result, so this check is fatal. It leaves the whole test,
    // and the remaining rows do not run.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Validation);
    EXPECT_EQ(r.error().field(), row.field);
    EXPECT_EQ(r.error().message(), row.message);
    // This holds only if all refusals are checked before the first migration. A migration run
    // earlier would show up here even for a row such as "tibber: null", since the migrations add
    // evcs keys to documents that have none.
    EXPECT_EQ(d, before) << "a refused document is not migrated";
  }
}

// A document that is not a mapping passes the refusals and is left alone.
TEST(LegacyRefusals, NonMappingDocumentsPass) {
  // The words tibber and registers are refused as keys, not as list items or as a bare text. The
  // empty document must parse too, and it gains no evcs section, unlike the empty mapping {} in
  // the migration tests.
  for (const char* yaml : {"[tibber, registers]", "tibber", ""}) {
    DocValue d = doc(yaml);
    const DocValue before = d;
    EXPECT_TRUE(apply_legacy_settings_rules(d)) << yaml;
    EXPECT_EQ(d, before);
  }
}

// One row of a migration table. The step returns nothing and changes the document it is given, so
// a migration has no way to report a refusal; unusable values have to be dropped or replaced.
struct Migration {
  const char* name;
  void (*step)(DocValue&);
  const char* before;
  const char* after;
};

// The expected text takes the same path through parser and JSON conversion as the migrated
// document, so key order and YAML style do not affect the result. JSON numbers compare by value,
// so an integer and an equal floating-point number would pass as the same.
void check(const Migration& m) {
  // Failures in every table are reported from the same line below, so the row name is what
  // identifies the case.
  SCOPED_TRACE(m.name);
  DocValue d = doc(m.before);
  m.step(d);
  EXPECT_EQ(doc_to_json(d), doc_to_json(doc(m.after))) << doc_to_json(d).dump();
}

// The flag is removed from a victron_mqtt mapping whatever its value, and the emptied mapping
// stays. Only the boolean true gives gx_controlled; a text, false or a missing flag gives
// battery_powered. The type is written only when evcs lacks one. A missing evcs is created, but
// one that is not a mapping is kept, and the flag is lost all the same.
TEST(LegacyMigrations, GxControlFlag) {
  const auto step = migrate_legacy_gx_control_flag;
  const Migration rows[] = {
      {"nothing there", step, "{}", "evcs: {auto_mode_type: battery_powered}"},
      {"GX was in control", step, "victron_mqtt: {control_enabled: true, enabled: true}",
       "victron_mqtt: {enabled: true}\nevcs: {auto_mode_type: gx_controlled}"},
      {"a text is not control", step, "victron_mqtt: {control_enabled: 'true'}",
       "victron_mqtt: {}\nevcs: {auto_mode_type: battery_powered}"},
      {"false", step, "victron_mqtt: {control_enabled: false}\nevcs: {start_soc_percent: 80}",
       "victron_mqtt: {}\nevcs: {start_soc_percent: 80, auto_mode_type: battery_powered}"},
      {"an existing type stays", step,
       "victron_mqtt: {control_enabled: true}\nevcs: {auto_mode_type: feed_in}",
       "victron_mqtt: {}\nevcs: {auto_mode_type: feed_in}"},
      {"evcs not a mapping", step, "victron_mqtt: {control_enabled: true}\nevcs: 5",
       "victron_mqtt: {}\nevcs: 5"},
      {"victron_mqtt not a mapping", step, "victron_mqtt: [control_enabled]",
       "victron_mqtt: [control_enabled]\nevcs: {auto_mode_type: battery_powered}"},
  };
  for (const auto& m : rows) check(m);
}

// The key allow_battery_grid_power doubles as the marker of a finished migration. The step adds it
// even when there was nothing to convert, and if evcs already has it, the retired controls keys
// are removed without being carried over. Renaming or dropping that key would change which
// documents count as migrated.
TEST(LegacyMigrations, AutoModeKeysAndConversions) {
  const auto step = migrate_legacy_evcs_soc_settings;
  // Worked values: 61 s is rounded up to 2 min and raised to 5, while 600 s gives 10. Excess power
  // is rounded before the zero test, so 0.4 W becomes 0 and then 500. Grid thresholds stay within
  // -32768 to 0, so 1500 becomes 0, and -1500.5 becomes -1501. For the off-grid minimum, the text
  // abc is unusable and the next key supplies 15, but -5 is usable, is limited to 0 and wins over
  // 15.
  const Migration rows[] = {
      {"61 s round up to 2 min, then the minimum of 5", step,
       "controls: {min_charge_duration_seconds: 61}\nevcs: {}",
       "controls: {}\nevcs: {battery_grid_power_timeout_min: 5, allow_battery_grid_power: false}"},
      {"600 s", step, "controls: {min_charge_duration_seconds: 600}",
       "controls: {}\nevcs: {battery_grid_power_timeout_min: 10, allow_battery_grid_power: false}"},
      {"seconds beyond the maximum", step, "controls: {min_charge_duration_seconds: 1.0e9}",
       "controls: {}\nevcs: {battery_grid_power_timeout_min: 65535, allow_battery_grid_power: false}"},
      {"excess power 0", step, "controls: {grid_assist_min_excess_watts: 0}",
       "controls: {}\nevcs: {low_excess_power_w: 500, allow_battery_grid_power: false}"},
      {"excess power 0.4 rounds to 0", step, "controls: {grid_assist_min_excess_watts: 0.4}",
       "controls: {}\nevcs: {low_excess_power_w: 500, allow_battery_grid_power: false}"},
      {"excess power 70000", step, "controls: {grid_assist_min_excess_watts: 70000}",
       "controls: {}\nevcs: {low_excess_power_w: 65535, allow_battery_grid_power: false}"},
      {"grid thresholds", step,
       "controls: {grid_start_threshold_1p_watts: 1500, grid_start_threshold_3p_watts: -40000}",
       "controls: {}\nevcs: {feed_in_start_grid_1p_w: 0, feed_in_start_grid_3p_w: -32768, "
       "allow_battery_grid_power: false}"},
      {"negative threshold stays", step, "controls: {grid_start_threshold_1p_watts: -1500.5}",
       "controls: {}\nevcs: {feed_in_start_grid_1p_w: -1501, allow_battery_grid_power: false}"},
      {"percent rounds half away from zero", step,
       "controls: {start_charging_backup_soc_percent: 85.5, stop_charging_backup_soc_percent: abc, "
       "stop_charging_backup_soc_offgrid_percent: 15}",
       "controls: {}\nevcs: {start_soc_percent: 86, off_grid_min_soc_percent: 15, allow_battery_grid_power: "
       "false}"},
      {"row 2 wins over row 3; percent limited", step,
       "controls: {start_charging_backup_soc_percent: 150, stop_charging_backup_soc_percent: -5, "
       "stop_charging_backup_soc_offgrid_percent: 15}",
       "controls: {}\nevcs: {start_soc_percent: 100, off_grid_min_soc_percent: 0, allow_battery_grid_power: "
       "false}"},
      {"booleans only from booleans", step,
       "controls: {allow_grid_assist_in_auto: 'true', allow_battery_grid_power_in_auto: true, "
       "backup_battery_emulation: null}",
       "controls: {}\nevcs: {allow_battery_grid_power: true}"},
      {"retired without successor; other controls stay", step,
       "controls: {pv_excess_ema_alpha: 0.3, low_soc_enabled: true, low_soc_limit_percent: 20, autostart: "
       "false}",
       "controls: {autostart: false}\nevcs: {allow_battery_grid_power: false}"},
      {"evcs already migrated: retired keys are lost", step,
       "controls: {min_charge_duration_seconds: 600}\nevcs: {allow_battery_grid_power: true}",
       "controls: {}\nevcs: {allow_battery_grid_power: true}"},
      {"present evcs values win", step,
       "controls: {start_charging_backup_soc_percent: 85}\nevcs: {start_soc_percent: 70}",
       "controls: {}\nevcs: {start_soc_percent: 70, allow_battery_grid_power: false}"},
      {"battery emulation becomes feed-in", step,
       "controls: {backup_battery_emulation: true}\nevcs: {auto_mode_type: battery_powered}",
       "controls: {}\nevcs: {auto_mode_type: feed_in, battery_emulation: false, allow_battery_grid_power: "
       "false}"},
      {"battery emulation under GX control", step,
       "controls: {backup_battery_emulation: true}\nevcs: {auto_mode_type: gx_controlled}",
       "controls: {}\nevcs: {auto_mode_type: gx_controlled, battery_emulation: false, "
       "allow_battery_grid_power: false}"},
      {"evcs not a mapping", step, "controls: {start_charging_backup_soc_percent: 85}\nevcs: [1]",
       "controls: {}\nevcs: [1]"},
      {"controls not a mapping", step, "controls: 5", "controls: 5\nevcs: {allow_battery_grid_power: false}"},
  };
  for (const auto& m : rows) check(m);
}

// Here multiple_relay_charging is the marker: its presence counts, even with the value false.
// Switching set to false yields auto_phase_from_state, while true or a missing key yields
// auto_mode_phase, so a migrated document gets one of the two. The hysteresis key has no successor
// and is dropped.
TEST(LegacyMigrations, PhaseSwitchKeys) {
  const auto step = migrate_legacy_phase_switch_settings;
  // Worked values: a delay of 12.5 s becomes 13 and 70000 becomes 65535. A grace time of 0.2 s
  // rounds to 0 and is replaced by 60, as is the text '90'. A settle time of -4 is replaced by 10.
  // These replacements apply only to keys that are present; without them no delay or interval is
  // written.
  const Migration rows[] = {
      {"auto switching off, grace below 0.5 s", step,
       "controls: {auto_phase_switch: false, phase_switch_grace_seconds: 0.2}\nevcs: {}",
       "controls: {}\nevcs: {multiple_relay_charging: true, auto_phase_from_state: true, "
       "phase_switch_interval_s: 60, manual_phase_from_state: true}"},
      {"no controls, no evcs", step, "{}",
       "evcs: {multiple_relay_charging: true, auto_mode_phase: single_or_three_phase, "
       "manual_phase_from_state: true}"},
      {"values rounded and limited; unusable ones replaced", step,
       "controls: {auto_phase_switch: true, phase_switch_pending_seconds: 12.5, "
       "phase_switch_settle_seconds: 70000, phase_switch_grace_seconds: '90', auto_phase_hysteresis_watts: "
       "300}",
       "controls: {}\nevcs: {multiple_relay_charging: true, auto_mode_phase: single_or_three_phase, "
       "phase_conditions_delay_s: 13, relay_switch_delay_s: 65535, phase_switch_interval_s: 60, "
       "manual_phase_from_state: true}"},
      {"negative settle time", step, "controls: {phase_switch_settle_seconds: -4}",
       "controls: {}\nevcs: {multiple_relay_charging: true, auto_mode_phase: single_or_three_phase, "
       "relay_switch_delay_s: 10, manual_phase_from_state: true}"},
      {"present evcs values win", step,
       "controls: {auto_phase_switch: null}\nevcs: {auto_mode_phase: three_phase}",
       "controls: {}\nevcs: {auto_mode_phase: three_phase, multiple_relay_charging: true, "
       "manual_phase_from_state: true}"},
      {"evcs already migrated: controls keys removed, nothing added", step,
       "controls: {phase_switch_grace_seconds: 30, auto_phase_switch: false}\n"
       "evcs: {multiple_relay_charging: false}",
       "controls: {}\nevcs: {multiple_relay_charging: false}"},
      {"evcs not a mapping", step, "controls: {phase_switch_grace_seconds: 30}\nevcs: null",
       "controls: {}\nevcs: null"},
  };
  // The last row separates null from absent: a null evcs is a present value that is not a mapping,
  // so it stays null, whereas a missing evcs is created.
  for (const auto& m : rows) check(m);
}

// The whole chain as loading runs it: the GX flag migration sets
// "battery_powered", which the Auto-mode migration turns into "feed_in"
// because battery emulation was on.
TEST(LegacyMigrations, ChainOnAnOldFile) {
  DocValue d =
      doc("victron_mqtt: {enabled: false, control_enabled: false}\n"
          "controls: {backup_battery_emulation: true, min_charge_duration_seconds: 900, auto_phase_switch: "
          "false}\n");
  // Fatal, because the comparison below means something only for an accepted document. This single
  // call runs the refusals and all three migrations.
  ASSERT_TRUE(apply_legacy_settings_rules(d));
  // The GX step creates evcs before the other two run, yet neither takes it for migrated, since
  // each looks for its own marker key and not for the section. The 900 s become 15 min, and
  // switching set to false gives auto_phase_from_state. No phase interval appears, because the old
  // file had no grace time.
  EXPECT_EQ(doc_to_json(d),
            doc_to_json(doc("victron_mqtt: {enabled: false}\n"
                            "controls: {}\n"
                            "evcs: {auto_mode_type: feed_in, battery_emulation: false,\n"
                            "  battery_grid_power_timeout_min: 15,\n"
                            "  allow_battery_grid_power: false, multiple_relay_charging: true,\n"
                            "  auto_phase_from_state: true, manual_phase_from_state: true}\n")));
}

}  // namespace
}  // namespace corvane::config
