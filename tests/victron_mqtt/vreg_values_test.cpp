/*
 * Checks the bytes, names and readiness verdicts that a charger snapshot produces for register
 * reads. Most tests start from one ready snapshot stamped by a fake clock, spoil or fill a few
 * fields, and compare the result with a table row. Env::get drives the full read path and turns
 * its bytes or its error into text, while the later tests call the value encoder, the phase split
 * and the readiness check directly. The snapshot's age is judged against the same fake clock, so
 * moving the clock is what makes a snapshot stale.
 */
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "victron_mqtt/vreg_values.hpp"
#include "vreg_fixture.hpp"

namespace corvane::victron_mqtt {
namespace {

using test::hex;

// Reals and unsigned integers are separate CBOR types, so F(0) and U(0) are not interchangeable in
// the expected arrays below.
VregValue F(double x) {
  return VregValue::real(x);
}
VregValue U(std::uint64_t x) {
  return VregValue::uint(x);
}
VregValue T(std::string s) {
  return VregValue::text(std::move(s));
}
VregValue A(std::vector<VregValue> items) {
  return VregValue::array(std::move(items));
}
// Status 0 and the value.
std::string ok(const VregValue& v) {
  // The count constructor is needed because a "\0\0" literal would convert to an empty string. The
  // value goes through the same CBOR encoder as the code under test, so rows built with ok() check
  // structure and content, while rows with literal hex pin the bytes themselves.
  return hex(std::string(2, '\0') + encode_cbor_value(v));
}

// One complete set of inputs for a read. The table test builds a fresh one for each row, and the
// fixture inherits it so that its tests can change the members directly.
struct Env {
  testing::FakeClock clock;
  config::VictronMqttConfig settings;
  // Built from the clock, which must therefore be declared before it.
  driver::DriverSnapshot snap = test::ready_snapshot(clock);
  bool confirmed = false;
  std::uint8_t last_target_mode = 0;

  std::string get(std::uint16_t id) {
    // The time is read here, at the call, so a clock that a setup has moved counts. The 16.0f is
    // what the row with a NaN station maximum expects back, as 0x10.
    VregReadContext ctx{settings, 16.0f, clock.now_utc(), confirmed, last_target_mode};
    auto r = encode_vreg_get_value(ctx, snap, id);
    // Turning the error into text lets failing reads share the expected column with successful
    // ones.
    if (!r) return "error: " + r.error().to_string();
    return hex(*r);
  }
};

class VregValues : public ::testing::Test, public Env {};

// Each row changes a ready Env, reads one id and compares the hex. Successful rows begin with 00
// 00 and then the value; an unsupported id gives 80 01 with no value and is not an error. Only an
// empty device id or management IP makes the read itself fail, whichever of the two ids those rows
// ask for. Current words are cut, not rounded: 16.9 gives 0x10, which is 16, and 10.5 gives 0x0A.
TEST(VregValueTable, EncoderTable) {
  struct Case {
    const char* what;
    std::uint16_t id;
    std::function<void(Env&)> setup;
    std::string expected;
  };
  auto none = [](Env&) {};
  const Case cases[] = {
      {"product id", 0x0100, none, "00 00 24 C0"},
      {"firmware", 0x0102, none, "00 00 FF 22 01 00"},
      {"firmware under the Control Panel", 0x0102, [](Env& t) { t.settings.control_panel_managed = true; },
       "00 00 FF 29 01 00"},
      {"unsupported id", 0x0101, none, "80 01"},
      {"heartbeat id", 0x0082, none, "00 00"},
      {"serial is the device id", 0x010A, none, "00 00 43 4F 52 56 41 4E 45 30 30 30 30 31"},
      {"mode in Auto", 0xE3B5, none, "00 00 01"},
      {"set current cut to whole amperes", 0xE3BA, [](Env& t) { t.snap.set_current = 16.9f; }, "00 00 10"},
      {"set current NaN", 0xE3BA, [](Env& t) { t.snap.set_current = NAN; }, "00 00 00"},
      {"station maximum", 0xE3BD, none, "00 00 10"},
      {"station maximum below max_set_current", 0xE3BD, [](Env& t) { t.snap.station_max_current = 10.5f; },
       "00 00 0A"},
      {"station maximum NaN", 0xE3BD, [](Env& t) { t.snap.station_max_current = NAN; }, "00 00 10"},
      {"energy without coverage", 0xE3B9, none, "00 00 F6"},
      {"energy", 0xE3B9,
       [](Env& t) {
         // Without this flag the row above expects F6, the CBOR null. With it, a reading of 0.0
         // must still go out as a real and not as null.
         t.snap.charger_telemetry.energy = true;
         t.snap.total_energy_kwh = 0.0;
       },
       ok(F(0.0))},
      {"alias of 0xE350", 0xE376, none, ok(A({VregValue::null(), T(""), VregValue::null(), VregValue::null(),
                                               VregValue::null(), VregValue::null(), U(0)}))},
      {"management IP", 0xE3B4, none, ok(A({U(0), U(0), U(0), U(0), U(0), U(0), U(0), T("127.0.0.1")}))},
      {"warnings bitmap, all 64 bits", 0xE36E, [](Env& t) { t.snap.evcs.alarms.warnings = 1ull << 40; },
       ok(U(1ull << 40))},
      {"notification word", 0xE3BF, [](Env& t) { t.snap.evcs.alarms.notification = 0x0102; }, "00 00 19 01 02"},
      {"setting word: auto mode type", 0xE3AE, none, "00 00 02"},
      {"setting word: minimum current", 0xE3BC, none, "00 00 06"},
      {"ac current when ready", 0xE3BB, [](Env& t) { t.snap.ac_current = 7.5; }, ok(F(7.5))},
      {"ac current when stale", 0xE3BB,
       [](Env& t) {
         t.snap.ac_current = 7.5;
         // One second past the 15 s that ReadinessReasonsInOrder still accepts, so the 7.5 is
         // replaced by 0.0.
         t.clock.advance(std::chrono::seconds(16));
       },
       ok(F(0.0))},
      {"phase powers when not ready", 0xE3B6, [](Env& t) { t.snap.driver_state = "Stopped"; },
       ok(A({U(0), U(0), U(0)}))},
      {"the 6900 W split by V x I", 0xE351,
       [](Env& t) {
         // Each phase has 230 V x 10 A = 2300, a third of the sum of 6900, so each gets 6900 / 3 =
         // 2300 W. Unequal products would give unequal shares.
         auto& s = t.snap;
         s.charger_telemetry.powers = true;
         s.ac_power = 6900.0;
         s.l1_voltage = s.l2_voltage = s.l3_voltage = 230.0;
         s.l1_current = s.l2_current = s.l3_current = 10.0;
       },
       ok(A({A({F(2300.0), F(230.0), F(10.0), F(0.0), F(2300.0), U(1000), F(0.0)}),
             A({F(2300.0), F(230.0), F(10.0), F(0.0), F(2300.0), U(1000), F(0.0)}),
             A({F(2300.0), F(230.0), F(10.0), F(0.0), F(2300.0), U(1000), F(0.0)}), F(50.0)}))},
      {"phases not ready", 0xE377, [](Env& t) { t.snap.modbus_connected = false; },
       ok(A({A({F(0), F(0), F(0), F(0), F(0), U(1000), F(0)}), A({F(0), F(0), F(0), F(0), F(0), U(1000), F(0)}),
             A({F(0), F(0), F(0), F(0), F(0), U(1000), F(0)}), F(50.0)}))},
      {"station state: fault text", 0xE3B7,
       [](Env& t) {
         // The fault takes over the text element only: the first element stays 2, the number for
         // Charging.
         t.snap.status = driver::EvcsStatus::Charging;
         t.snap.start_stop = 1;
         t.snap.evcs.phases.nr_of_phases = 3;
         t.snap.evcs.alarms.faults = {3, 0};
       },
       ok(A({U(2), U(1), U(3), U(0), U(0), U(1), T("RCD error!"), U(2)}))},
      {"station state: stopping is 24", 0xE3B7,
       [](Env& t) {
         // Stopping outranks the status. The same Charging status gives 2 in the row above, but
         // here the number is 24 and the text follows it.
         t.snap.status = driver::EvcsStatus::Charging;
         t.snap.evcs.stopping = true;
         t.snap.evcs.auto_mode_type = config::AutoModeType::FeedIn;
         // auto_view needs a value before the next line can write through it. Its 30 comes back as
         // the fourth element.
         t.snap.auto_view = driver::AutoView{};
         t.snap.auto_view->start_in_s = 30;
       },
       ok(A({U(24), U(0), U(1), U(30), U(0), U(1), T("Stopping"), U(1)}))},
      {"station state: not ready hides the fault", 0xE3B7,
       [](Env& t) {
         // A timestamp that cannot be parsed is enough to make the snapshot not ready. The state
         // then falls back to 0 and "Disconnected", and the fault text is held back.
         t.snap.timestamp = "yesterday";
         t.snap.evcs.alarms.faults = {1};
         t.confirmed = true;
         t.last_target_mode = 2;
       },
       ok(A({U(0), U(0), U(0), U(0), U(0), U(1), T("Disconnected"), U(5)}))},
      {"session totals", 0xE3B8,
       [](Env& t) {
         t.snap.session.charging_time_s = 120;
         // emplace creates the session record, which the next line relies on when it uses the
         // arrow.
         t.snap.session.current.emplace().energy_delivered_kwh = 1.5;
         // A negative cost is reported as 0.0 in the third element.
         t.snap.session.current->cost = -2.0;
       },
       ok(A({U(120), F(1.5), F(0.0), F(0.0), T("EUR")}))},
      {"session totals, currency", 0xE3B8,
       [](Env& t) {
         // Saved cost lands in the fourth element, apart from cost in the third, and the
         // snapshot's currency replaces the EUR seen above.
         t.snap.session.current.emplace().saved_cost = 0.25;
         t.snap.pricing_currency = "SEK";
       },
       ok(A({U(0), F(0.0), F(0.0), F(0.25), T("SEK")}))},
      {"GX Auto state, delivering", 0xE354,
       [](Env& t) {
         t.confirmed = true;
         t.snap.status = driver::EvcsStatus::Charging;
         t.snap.start_stop = 1;
         t.snap.ac_current = 10.0;
         t.snap.external_requested_current = 10.0f;
         t.snap.detected_phases = 3;
         t.snap.max_detected_phases = 3;
         t.snap.evcs.phases.supported_phases = 2;
         t.snap.evcs.phases.gx_phases = 3;
       },
       ok(A({U(1), U(1), U(1), F(10.0), U(3), U(3), U(3), U(2), U(3)}))},
      {"GX Auto state, not confirmed", 0xE37A,
       [](Env& t) {
         // confirmed stays false here, so a charger that is drawing 10 A is still reported with
         // zeros. The one element left is 3, which matches max_detected_phases and not the
         // detected 1.
         t.snap.status = driver::EvcsStatus::Charging;
         t.snap.start_stop = 1;
         t.snap.ac_current = 10.0;
         t.snap.detected_phases = 1;
         t.snap.max_detected_phases = 3;
       },
       ok(A({U(0), U(0), U(0), F(0.0), U(0), U(0), U(3), U(0), U(0)}))},
      {"GX control confirmed", 0xE356, [](Env& t) { t.confirmed = true; }, "00 00 01"},
      {"empty device id", 0x0100, [](Env& t) { t.settings.device_id.clear(); },
       "error: unsafe discovery snapshot: device identity is empty"},
      {"empty management IP", 0xE3B5, [](Env& t) { t.settings.management_ip.clear(); },
       "error: unsafe discovery snapshot: management IP is empty"},
  };
  for (const auto& c : cases) {
    Env env;
    c.setup(env);
    // EXPECT lets the remaining rows run after a mismatch, and the row's description identifies
    // it.
    EXPECT_EQ(env.get(c.id), c.expected) << c.what;
  }
}

// The custom name wins over the display name, and "Corvane EVCS" is the fallback. The product name
// counts only when it ends in "(zero load)": it is then used whole if there is no other name, or
// lends its suffix to the chosen one, as in "Garage (zero load)".
TEST_F(VregValues, StationName) {
  struct Case {
    std::optional<std::string> custom_name;
    std::optional<std::string> display_name;
    std::optional<std::string> product_name;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "Corvane EVCS"},
      {std::nullopt, std::nullopt, "Corvane demo (zero load)", "Corvane demo (zero load)"},
      {std::nullopt, std::nullopt, "Corvane demo", "Corvane EVCS"},
      {"Garage", "Instance", std::nullopt, "Garage"},
      {std::nullopt, "Instance", std::nullopt, "Instance"},
      {"Garage", std::nullopt, "Corvane demo (zero load)", "Garage (zero load)"},
      {std::nullopt, "Instance", "Corvane demo (zero load)", "Instance (zero load)"},
  };
  for (const auto& c : cases) {
    // All three names are assigned on each pass, empty ones included, so nothing carries over from
    // the previous row.
    snap.evcs.custom_name = c.custom_name;
    settings.display_name = c.display_name;
    snap.product_name = c.product_name;
    auto r = encode_vreg_get_value(VregReadContext{settings, 16.0f, clock.now_utc()}, snap, kIdCustomName);
    ASSERT_TRUE(r);
    // Drops the two status bytes. What remains is the bare text, with no CBOR header in front.
    EXPECT_EQ(r->substr(2), c.expected);
  }
}

// encode_vreg_value reports what the snapshot holds, so a stopped driver still yields 7.5. A
// caller that needs the readiness rule must go through encode_vreg_reply, which gives 0.0 for the
// same snapshot. The firmware is an argument here and is not worked out from the settings.
TEST_F(VregValues, ValueEncoderHasNoReadinessRule) {
  snap.driver_state = "Stopped";
  snap.ac_current = 7.5;
  const VregIdentity identity{"", "", std::nullopt};
  EXPECT_EQ(hex(encode_vreg_value(snap, identity, kFirmware, 0xE3BB)), ok(F(7.5)));
  EXPECT_EQ(hex(encode_vreg_value(snap, identity, kManagedFirmware, 0x0102)), "00 00 FF 29 01 00");
  EXPECT_EQ(hex(encode_vreg_value(snap, identity, kFirmware, 0x1234)), "80 01");
  // The reply encoder keeps the readiness and identity rules.
  auto reply = encode_vreg_reply(settings, 0xE3BB, snap, clock);
  ASSERT_TRUE(reply);
  EXPECT_EQ(hex(*reply), ok(F(0.0)));
  // With no device id even the product id gets no reply, although its value does not depend on the
  // device id.
  settings.device_id.clear();
  EXPECT_FALSE(encode_vreg_reply(settings, 0x0100, snap, clock));
}

// Walks down the sources of the split: measured phase powers, then V x I, then currents alone,
// then everything on L1. The parts add up to ac_power in each derived case.
TEST_F(VregValues, PhaseSplitFallbacks) {
  snap.charger_telemetry.powers = true;
  snap.ac_power = 3000.0;
  // A marker value. It must not show up in the split until the phase_powers flag is set at the
  // end.
  snap.l1_power = 1.0;
  // Currents alone when the V x I products give nothing.
  snap.l1_current = 10.0;
  snap.l2_current = 5.0;
  auto p = phase_split(snap);
  // The currents add up to 15, so L1 gets 3000 x 10 / 15 = 2000 and L2 gets 3000 x 5 / 15 = 1000.
  EXPECT_DOUBLE_EQ(p.p1, 2000.0);
  EXPECT_DOUBLE_EQ(p.p2, 1000.0);
  EXPECT_DOUBLE_EQ(p.p3, 0.0);
  // Everything to L1 when the currents give nothing either.
  snap.l1_current = NAN;
  // NaN and negative currents both count as no current, which leaves nothing to weigh the phases
  // by.
  snap.l2_current = -1.0;
  p = phase_split(snap);
  EXPECT_DOUBLE_EQ(p.p1, 3000.0);
  EXPECT_DOUBLE_EQ(p.p2, 0.0);
  // Per-phase powers when the charger gives them.
  snap.charger_telemetry.phase_powers = true;
  EXPECT_DOUBLE_EQ(phase_split(snap).p1, 1.0);
}

// Converting a NaN, negative or oversized double to an unsigned integer is undefined in C++, so
// these inputs need handling before the cast. Negative and non-finite values become 0, and a
// finite value above the range is held at the largest integer.
TEST_F(VregValues, WholeAmperes) {
  EXPECT_EQ(whole_amperes(16.9), 16u);
  EXPECT_EQ(whole_amperes(-3.0), 0u);
  EXPECT_EQ(whole_amperes(NAN), 0u);
  EXPECT_EQ(whole_amperes(INFINITY), 0u);
  EXPECT_EQ(whole_amperes(1e30), std::numeric_limits<std::uint64_t>::max());
}

// The check returns the first reason that applies, so its order is part of what callers see. Rows
// that break two things at once pin that order.
TEST_F(VregValues, ReadinessReasonsInOrder) {
  struct Case {
    const char* reason;  // null: ready
    // When false, phase read-back is not looked at: active_phases of 0 is then ready instead of
    // unsupported.
    bool check_phases;
    std::function<void(driver::DriverSnapshot&, testing::FakeClock&)> setup;
  };
  using S = driver::DriverSnapshot;
  using C = testing::FakeClock;
  // The age limit includes its end: 15 s is still ready and 15.001 s is stale. A snapshot even 1
  // ms ahead of the clock also counts as stale.
  const Case cases[] = {
      {nullptr, true, [](S&, C&) {}},
      {"driver is not running", true,
       [](S& s, C&) {
         // Both the driver state and the transport are bad; the driver state must be the one
         // reported.
         s.driver_state = "Initializing";
         s.modbus_connected.reset();
       }},
      {"charger transport is not healthy", true, [](S& s, C&) { s.modbus_connected.reset(); }},
      {"snapshot timestamp is invalid", true, [](S& s, C&) { s.timestamp = "2024-05-01 noon"; }},
      {nullptr, true, [](S&, C& c) { c.advance(std::chrono::seconds(15)); }},
      {"snapshot is stale", true, [](S&, C& c) { c.advance(std::chrono::milliseconds(15001)); }},
      {"snapshot is stale", true, [](S&, C& c) { c.set_utc(c.now_utc() - std::chrono::milliseconds(1)); }},
      {"charger phase readback is unsupported", true, [](S& s, C&) { s.active_phases = 0; }},
      {nullptr, false, [](S& s, C&) { s.active_phases = 0; }},
      {"charger phase capability is unverified", true, [](S& s, C&) { s.charging_phase_capability = 0; }},
      {"charger phase capability is unverified", true,
       [](S& s, C&) {
         // A zero active_phases alone gives the read-back reason above. With the phases fixed and
         // a capability of 3 it gets past that check and stops at the capability instead.
         s.active_phases = 0;
         s.charging_phase_capability = 3;
         s.phases_fixed = true;  // as the snapshot says when the charger has no phase read-back
       }},
      {"charger status readback is not fresh", true,
       [](S& s, C&) {
         s.charger_telemetry.status = false;
         s.phases_fixed = true;  // as the snapshot says when the charger has no phase read-back
       }},
      {"charger status is unsupported", true,
       [](S& s, C&) { s.status = driver::evcs_status_from_number(8); }},
      {nullptr, true, [](S& s, C&) { s.status = driver::EvcsStatus::SwitchingTo3Phase; }},
      {"charger status is unsupported", true,
       [](S& s, C&) {
         // A phase switch is accepted as a status when there is no external control. Under
         // external control it also needs a matching phase request, as the next two rows show.
         s.status = driver::EvcsStatus::SwitchingTo3Phase;
         s.external_control_active = true;
       }},
      {nullptr, true,
       [](S& s, C&) {
         s.status = driver::EvcsStatus::SwitchingTo3Phase;
         s.external_control_active = true;
         s.external_requested_phases = 3;
       }},
      {"charger status is unsupported", true,
       [](S& s, C&) {
         // Switching to one phase contradicts the request for three, so the status is refused.
         s.status = driver::EvcsStatus::SwitchingTo1Phase;
         s.external_control_active = true;
         s.external_requested_phases = 3;
       }},
      {"station maximum is invalid", true, [](S& s, C&) { s.station_max_current = 0.0f; }},
      {"station maximum is invalid", true, [](S& s, C&) { s.station_max_current = NAN; }},
      {"charger readback is invalid", true, [](S& s, C&) { s.l3_power = INFINITY; }},
      {"charger readback is invalid", true,
       [](S& s, C&) { s.current_setpoint_diagnostics.actual_applied_current_a = -0.5; }},
  };
  for (const auto& c : cases) {
    C clock;
    S s = test::ready_snapshot(clock);
    c.setup(s, clock);
    // The time is taken after setup, because some rows move the clock and not the snapshot.
    const auto reason = control_readiness_reason(s, c.check_phases, clock.now_utc());
    // A null reason cannot be compared as text, so the ready rows take their own branch.
    if (c.reason) {
      EXPECT_EQ(reason.value_or("ready"), c.reason);
    } else {
      EXPECT_EQ(reason.value_or("ready"), "ready");
    }
  }
}

}  // namespace
}  // namespace corvane::victron_mqtt
