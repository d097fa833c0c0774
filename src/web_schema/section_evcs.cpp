// The "evcs" section: the Auto-mode choice and thresholds, the home-battery
// limits, phase switching and the inverter protections, 55 fields in all.
#include "web_schema/descriptor.hpp"

namespace corvane::web_schema::detail {

namespace {

// The signed 16-bit limits bound power fields where the sign gives the direction: negative grid
// power is export and negative battery power is discharge.
constexpr std::int64_t kI16Min = -32768;
constexpr std::int64_t kI16Max = 32767;
// Upper limit of the unsigned 16-bit fields. For a delay in seconds it allows a little over 18
// hours, for a power 65535 W.
constexpr std::int64_t kU16Max = 65535;
// Upper limit of the fields that fit in one unsigned byte: the on-grid detection threshold and
// four of the overload settings.
constexpr std::int64_t kU8Max = 255;

// Shared by the Feed-in and the Battery-powered start delay, so a change of wording here shows at
// both fields.
constexpr std::string_view kStartDelayHelp =
    "How long the start conditions must hold before charging starts.";
constexpr std::string_view kStopDelayHelp =
    "How long charging continues at the minimum current before it stops.";

// Takes both limits as arguments, so an integer field of this section cannot be added without a
// range. The result comes back by value, which lets callers chain a help text before handing it to
// the field list.
Desc integer(std::string_view title, std::int64_t lo, std::int64_t hi) {
  return Desc("integer", title).range(lo, hi);
}

// The current steps: single-precision register values in tenths of an ampere.
Desc current_step() {
  // The limits are the raw register values 1 to 65535 divided by ten, giving 0.1 to 6553.5 A. Raw
  // zero is left out, because a step of 0 A would never move the current.
  return Desc("number", "Current step (A)").min(0.1).max(6553.5).step(0.1);
}

// Adds its fields to the list the caller owns and returns nothing. Each field is described on its
// own: relations between two fields are told in the help texts and are not expressed as limits
// here.
void add_auto_mode_fields(Fields& f) {
  // The first string of each pair is the value of the setting and the second is the label for
  // people. Rewording a label is harmless to stored settings, while changing a value would leave
  // them without a matching choice.
  f.add(
      "auto_mode_type",
      Desc("enum", "Auto mode")
          .values(object_choices({{"gx_controlled", "Controlled by the Victron GX"},
                                  {"battery_powered", "Battery-powered"},
                                  {"feed_in", "Feed-in"}}))
          .help("Controlled by the Victron GX lets the GX decide, for example with Dynamic ESS; until the GX "
                "takes over, the charger charges as Battery-powered. The GX can take over only over an MQTT "
                "connection."));
  f.add("start_soc_percent",
        integer("Start at home battery charge (%)", 0, 100)
            .help("Battery-powered, and every Auto mode off-grid, starts charging only once "
                  "the home battery is at least this full."));
  // Works together with start_soc_percent, and the higher demand wins on a restart. With a stop at
  // 20% and a start at 50%, charging resumes at 50%; with a stop at 50% and a start at 40%, it
  // resumes at 52%.
  f.add(
      "off_grid_min_soc_percent",
      integer("Off-grid stop at battery charge (%)", 0, 100)
          .help(
              "Off-grid, charging stops at this home battery level. It starts again only when the battery is "
              "at least 2% above this level and has reached Start at home battery charge."));
  // The replacement readings are emulated_battery_power_w and emulated_battery_soc_percent, added
  // further down in this function.
  f.add("battery_emulation",
        Desc("boolean", "System without a home battery")
            .help("Ignore the GX battery readings and use the battery values below instead."));
  // The lower limit of 1 means a start always has some countdown; zero cannot be chosen.
  f.add("feed_in_start_delay_s", integer("Start delay (s)", 1, kU16Max).help(kStartDelayHelp));
  f.add("feed_in_stop_delay_s", integer("Stop delay (s)", 1, kU16Max).help(kStopDelayHelp));
  // Both start thresholds accept the whole signed range, so a start may also be allowed during a
  // small import. At -500 W, a grid reading of -600 W meets the condition and -400 W does not.
  f.add(
      "feed_in_start_grid_1p_w",
      integer("Start threshold, single-phase car (W)", kI16Min, kI16Max)
          .help("Feed-in starts when the grid power is below this. Negative values are export: -500 W starts "
                "once the system exports more than 500 W."));
  f.add("feed_in_start_grid_3p_w",
        integer("Start threshold, multi-phase car (W)", kI16Min, kI16Max)
            .help("Used once the car has charged on more than one phase. Negative values are export."));
  // This and the next threshold form a band. With -300 W here and -50 W for lowering, a grid power
  // of -200 W asks for neither change.
  f.add("feed_in_increase_grid_w", integer("Raise the current below grid power (W)", kI16Min, kI16Max));
  f.add("feed_in_decrease_grid_w", integer("Lower the current above grid power (W)", kI16Min, kI16Max));
  f.add("feed_in_battery_discharge_w", integer("Lower the current at battery discharge (W)", kI16Min, kI16Max)
                                           .help("Negative values are discharge."));
  // The step and the time below set the speed of the ramp. At 0.5 A every 2000 ms, going from 6 A
  // to 16 A takes 20 steps, or 40 seconds.
  f.add("feed_in_current_step_a", current_step());
  // In milliseconds, unlike battery_time_step_s, the matching Battery-powered setting, which is in
  // seconds.
  f.add("feed_in_time_step_ms", integer("Time between steps (ms)", 1, kU16Max));
  f.add("battery_start_delay_s", integer("Start delay (s)", 1, kU16Max).help(kStartDelayHelp));
  f.add("battery_stop_delay_s", integer("Stop delay (s)", 1, kU16Max).help(kStopDelayHelp));
  f.add(
      "start_abort_delay_s",
      integer("Start countdown tolerance (s)", 1, kU16Max)
          .help(
              "A start countdown continues when the conditions fail for up to this long. It is also how long "
              "the grid must export before Battery-powered counts feed-in as detected."));
  // Paired with balance_soc_max_percent. With 1000 W here and 80% there, a battery at 79% must
  // still charge with 1000 W, while at 80% the car no longer has to leave it anything.
  f.add("balance_power_w",
        integer("Home battery share (W)", 0, kU16Max)
            .help("Charging starts and keeps its current only while the home battery still "
                  "charges with this much."));
  f.add("balance_soc_max_percent",
        integer("Share applies below (%)", 1, 100)
            .help("From this home battery level on, the battery gets no share first."));
  f.add("sun_power_start_w", integer("Solar surplus to start (W)", 0, kU16Max)
                                 .help("The solar power left after the house loads that starts charging."));
  f.add("grid_start_threshold_w", integer("Grid import that blocks a start (W)", 0, kU16Max));
  // A positive amount, unlike the signed feed_in_battery_discharge_w. It is counted down from the
  // battery's share: with 1000 W kept for the battery and 200 W here, the limit lies at 800 W of
  // battery charging.
  f.add("battery_decrease_threshold_w", integer("Battery discharge that lowers the current (W)", 1, kU16Max)
                                            .help("Below the solar kept for the battery, by this much."));
  f.add("grid_decrease_threshold_w", integer("Grid import that lowers the current (W)", 1, kU16Max));
  // One delay for both causes: battery_decrease_threshold_w and grid_decrease_threshold_w.
  f.add("discharge_detect_s", integer("Lower the current after (s)", 1, kU16Max)
                                  .help("How long a discharging battery or grid import must last."));
  f.add("next_try_timeout_s", integer("Raise again after lowering (s)", 1, kU16Max));
  f.add("battery_time_step_s", integer("Raise the current every (s)", 1, kU16Max));
  f.add("battery_current_step_a", current_step());
  // The upper limit is -1, so the threshold itself is always an export. Balanced grid power or an
  // import can therefore never count as detected feed-in.
  f.add("feed_in_detection_grid_w",
        integer("Feed-in detected below grid power (W)", kI16Min, -1).help("Negative values are export."));
  // Caps the growth of the start delay. Starting from 60 s with a limit of 600 s, the delays run
  // 60, 120, 240, 480 and then 600, since 960 would pass the limit.
  f.add("start_delay_max_s",
        integer("Longest start delay (s)", 1, kU16Max)
            .help("After short charging sessions the start delay doubles, up to this limit. A "
                  "charging minute without a decrease resets it."));
  f.add("on_grid_detection_threshold_w", integer("On-grid detection threshold (W)", 0, kU8Max)
                                             .help("Kept for the GX; the charger does not use it."));
  // The time limit is battery_grid_power_timeout_min, in minutes. The same time replaces a quick
  // stop in both modes, so turning this on also makes their stops later.
  f.add("allow_battery_grid_power", Desc("boolean", "Use battery or grid power")
                                        .help("When the solar surplus drops, keep charging at the minimum "
                                              "current on battery or grid power for "
                                              "up to the time below. Both Feed-in and Battery-powered then "
                                              "wait this long before they stop."));
  // Given in minutes with a minimum of 5, whereas the delays around it are in seconds.
  f.add("battery_grid_power_timeout_min",
        integer("Battery or grid power time (min)", 5, kU16Max)
            .help("How long charging may continue at the minimum current without enough solar."));
  // Has an effect only together with allow_battery_grid_power. The power it compares with is
  // low_excess_power_w, and above that power the time limit does not apply.
  f.add(
      "allow_low_excess_solar",
      Desc("boolean", "Charge on a small solar surplus")
          .help(
              "With battery or grid power allowed, Battery-powered starts and keeps charging at the minimum "
              "current while the solar surplus is at least the power below, without a time limit."));
  f.add("low_excess_power_w", integer("Small solar surplus (W)", 1, kU16Max)
                                  .help("The solar surplus that keeps charging at the minimum current."));
  // Uses the same sign as the measured battery power, so a negative value stands for a battery
  // that discharges all the time.
  f.add("emulated_battery_power_w",
        integer("Assumed battery power (W)", kI16Min, kI16Max).help("Positive means charging."));
  f.add("emulated_battery_soc_percent", integer("Assumed battery charge (%)", 0, 100));
  // With the battery charging at 1500 W and an export of 700 W, 2200 W counts as available. What
  // counts as export is set by feed_in_detection_grid_w and how long it must last by
  // start_abort_delay_s.
  f.add("feed_in_detection", Desc("boolean", "Use detected feed-in")
                                 .help("When the grid has exported for a while, count battery charging plus "
                                       "export as available power."));
  f.add("full_battery_soc_percent",
        integer("Full home battery starts at (%)", 1, 100)
            .help("A battery at least this full starts charging without a solar surplus."));
}

void add_phase_and_protection_fields(Fields& f) {
  // Both phase settings below use these two pairs, which keeps their values and labels the same in
  // Manual and Auto.
  const Pair three{"three_phase", "Three phases"};
  const Pair one{"single_phase", "One phase"};
  f.add("multiple_relay_charging", Desc("boolean", "Multiple relay charging")
                                       .help("Lets the charger switch between one and three phases. Off, "
                                             "Corvane leaves the phases as they are "
                                             "in every mode."));
  // Offers the two fixed choices only; switching on power is left to auto_mode_phase.
  f.add("manual_mode_phase",
        Desc("enum", "Manual mode phase")
            .values(object_choices({three, one}))
            .help("Phases in Manual and Scheduled. A change while charging stops charging, "
                  "switches and starts again."));
  f.add(
      "auto_mode_phase",
      Desc("enum", "Auto mode phase")
          .values(object_choices({three, one, {"single_or_three_phase", "One or three phases"}}))
          .help(
              "One or three phases: every Auto session starts on one phase and switches on the charger's own "
              "power. When the Victron GX controls Auto, it chooses the phases."));
  // The threshold must be within reach on one phase. With a charging limit of 16 A the charger
  // gets to about 3680 W, so a threshold of 5000 W would never be passed.
  f.add(
      "three_phase_power_w",
      integer("Three phases above (W)", 1, kU16Max)
          .help(
              "Auto switches to three phases when the charger's own power stays above this. On one phase the "
              "charger reaches about 230 W per ampere of its charging limit, for example 3700 W at 16 A."));
  // Keep this below three_phase_power_w so that there is a gap between them. With 3600 W above and
  // 3000 W below, a power of 3300 W leaves the phases as they are; nothing here compares the two
  // values.
  f.add("single_phase_power_w",
        integer("One phase below (W)", 1, kU16Max)
            .help("Auto switches back to one phase when the charger's own power stays below this."));
  // This time confirms a single switch, while phase_switch_interval_s spaces the switches from
  // each other. Both have to pass before Auto changes the phases.
  f.add("phase_conditions_delay_s",
        integer("Switch after (s)", 1, kU16Max)
            .help("How long the power must stay past a threshold before Auto switches. A dip between the two "
                  "thresholds does not restart this time."));
  f.add("phase_switch_interval_s",
        integer("Time between switches (s)", 1, kU16Max)
            .help("Auto switches no sooner than this after a session starts or after the last switch, and a "
                  "failed switch waits this long before the next try."));
  f.add(
      "relay_switch_delay_s",
      integer("Stopped before switching (s)", 1, kU16Max)
          .help("How long charging stays stopped, after the charger confirms zero current, before the phases "
                "change."));
  f.add("relays_off_delay_ms", integer("Relays off delay (ms)", 0, kU16Max)
                                   .help("Kept for the Victron GX. Corvane waits instead for the charger to "
                                         "confirm zero current, for up "
                                         "to three minutes."));
  f.add(
      "overload_protection",
      Desc("boolean", "Overload protection")
          .help(
              "Lowers and pauses charging before the inverter, or its grid input, is overloaded. Needs the "
              "solar & battery readings from the GX. Off by default, as on a Victron EV Charging Station."));
  // Has the same limits as the current steps, but it is an absolute current per phase. Zero is
  // excluded, as it would leave no current at all to draw.
  f.add(
      "input_current_limit_a",
      Desc("number", "Input current limit (A)")
          .min(0.1)
          .max(6553.5)
          .step(0.1)
          .help("Used when the charger is on the inverter's AC input: the most current each phase may draw "
                "from "
                "the grid, usually the inverter's input current limit. Charging drops to the minimum when a "
                "phase reaches it."));
  // Zero is allowed here and leaves no time at the minimum current before the pause.
  f.add(
      "overload_cutoff_delay_s",
      integer("Pause after (s)", 0, kU8Max)
          .help(
              "How long charging may continue at the minimum current during an overload before it pauses. An "
              "inverter overload alarm pauses at once."));
  f.add(
      "overload_restart_delay_s",
      integer("Restart after (s)", 0, kU8Max)
          .help("How long the overload must stay away before charging returns to its current or starts again "
                "by itself."));
  // The range ends at 99, so a reduction never asks for the whole current. At 10%, 16 A becomes
  // 14.4 A; 8 A would lose only 0.8 A, so the 1 A minimum applies and gives 7 A.
  f.add("overload_reduction_percent", integer("Lower the current by (%)", 1, 99)
                                          .help("After an overload, the charging current is lowered by this "
                                                "much, at least 1 A and not below the "
                                                "minimum."));
  // Counts overloads that follow each other within overload_reduction_timeout_min. That one time
  // both links the overloads and decides how long the lowered current lasts.
  f.add("overload_reduction_count",
        integer("Lower the current after overloads", 0, kU8Max)
            .help("How many overloads in a row, each within the time below, lower the current."));
  f.add("overload_reduction_timeout_min",
        integer("Lowered current lasts (min)", 0, kU8Max)
            .help("How long a lowered current lasts after the last overload."));
  f.add("inverter_temperature_protection",
        Desc("boolean", "Inverter temperature protection")
            .help("Charges at the minimum current while the inverter reports a high temperature, without "
                  "stopping. On by default, as on a Victron EV Charging Station."));
  // Extends the effect of inverter_temperature_protection past the last report. Zero ends it
  // without a hold.
  f.add("inverter_temperature_hold_s",
        integer("High temperature hold (s)", 0, kU16Max)
            .help("How long charging stays at the minimum current after the inverter last reported a high "
                  "temperature."));
}

}  // namespace

// Both helpers fill the same list, and it must be complete before take() hands it to the section.
// Assigning by key means a second call replaces the section and does not duplicate it.
void add_evcs_section(json& sections) {
  Fields f;
  add_auto_mode_fields(f);
  add_phase_and_protection_fields(f);
  sections["evcs"] = Desc("object", "Auto mode and inverter protection")
                         .category("corvane")
                         .description(
                             "How the charger decides when and how fast to charge in Auto mode, and how "
                             "it protects the inverter, as on a Victron EV Charging Station.")
                         .fields(f.take())
                         .take();
}

}  // namespace corvane::web_schema::detail
