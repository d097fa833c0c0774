/*
 * Pins down the JSON that charging_session_json produces for a session, first while it is open and
 * then after it has ended. The open case compares the whole pretty-printed text, so key names, key
 * order and number format all count. The ended case looks up single values, then changes the same
 * session's breakdown and status to cover further variants.
 */
#include "session/charging_session_json.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "core/rfc3339.hpp"
#include "persistence/json_text.hpp"

namespace corvane::session {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(ChargingSessionJson, AnOpenSessionHasNullsWhereNothingIsKnownYet) {
  session::ChargingSession s;
  s.id = "3f2a";
  s.start_time = *core::parse_rfc3339("2024-05-01T08:00:00Z");
  s.start_energy_kwh = 100.0;
  s.energy_delivered_kwh = 1.5;
  // JSON has no infinity, so the expected text shows null here, while the untouched average power
  // stays 0.0.
  s.peak_power_w = std::numeric_limits<double>::infinity();
  // Given with 10:15 before 10:00; the expected text lists them in key order.
  s.energy_by_slice_kwh = {{"2024-05-01T10:15:00+02:00", 1.0}, {"2024-05-01T10:00:00+02:00", 0.5}};
  EXPECT_EQ(*persistence::json_pretty_text(charging_session_json(s)),
            "{\n"
            "  \"average_power_w\": 0.0,\n"
            "  \"cost\": null,\n"
            "  \"cost_breakdown\": null,\n"
            "  \"end_energy_kwh\": null,\n"
            "  \"end_time\": null,\n"
            "  \"energy_by_slice_kwh\": {\n"
            "    \"2024-05-01T10:00:00+02:00\": 0.5,\n"
            "    \"2024-05-01T10:15:00+02:00\": 1.0\n"
            "  },\n"
            "  \"energy_delivered_kwh\": 1.5,\n"
            "  \"energy_estimated\": false,\n"
            "  \"grid_energy_delivered_kwh\": 0.0,\n"
            "  \"id\": \"3f2a\",\n"
            "  \"peak_power_w\": null,\n"
            "  \"pv_energy_by_slice_kwh\": {},\n"
            "  \"pv_energy_delivered_kwh\": 0.0,\n"
            "  \"saved_cost\": null,\n"
            "  \"start_energy_kwh\": 100.0,\n"
            "  \"start_time\": \"2024-05-01T08:00:00Z\",\n"
            "  \"status\": \"Active\"\n"
            "}");
}

TEST(ChargingSessionJson, AnEndedSessionCarriesItsEndAndBreakdown) {
  session::ChargingSession s;
  s.start_time = *core::parse_rfc3339("2024-05-01T08:00:00Z");
  // 08:00:00 plus 90 minutes and 250 ms gives 09:30:00.250; a whole second, as in the test above,
  // prints without a fraction.
  s.end_time = s.start_time + 90min + 250ms;
  s.end_energy_kwh = 110.0;
  s.cost = 0.18;
  s.saved_cost = 0.12;
  s.status = session::ChargingSessionStatus::Completed;
  session::CostSlice slice{"2026-03-01T12:00:00+01:00", "2026-03-01T12:15:00+01:00", 1.0, 0.3, 0.18, "vrm"};
  s.cost_breakdown = std::vector<session::CostSlice>{slice};
  s.energy_estimated = true;
  auto j = charging_session_json(s);
  // The same 17 keys as for an open session. The size is checked before the lookups because
  // operator[] on a non-const json adds a missing key.
  EXPECT_EQ(j.size(), 17u);
  EXPECT_EQ(j["energy_estimated"], true);
  EXPECT_EQ(j["end_time"], "2024-05-01T09:30:00.250Z");
  EXPECT_EQ(j["end_energy_kwh"], 110.0);
  EXPECT_EQ(j["status"], "Completed");
  EXPECT_EQ(j["cost"], 0.18);
  EXPECT_EQ(j["saved_cost"], 0.12);
  EXPECT_EQ(j["cost_breakdown"], json::array({json{{"starts_at", "2026-03-01T12:00:00+01:00"},
                                                   {"ends_at", "2026-03-01T12:15:00+01:00"},
                                                   {"energy_kwh", 1.0},
                                                   {"price_eur_per_kwh", 0.3},
                                                   {"cost_eur", 0.18},
                                                   {"price_source", "vrm"}}}));

  // An empty breakdown stays an empty array, distinct from the null of an absent one.
  s.cost_breakdown = std::vector<session::CostSlice>{};
  EXPECT_EQ(charging_session_json(s)["cost_breakdown"], json::array());
  for (auto status : {session::ChargingSessionStatus::Interrupted, session::ChargingSessionStatus::Failed}) {
    s.status = status;
    EXPECT_EQ(charging_session_json(s)["status"], std::string(to_string(status)));
  }
  // The stored value itself must be null: a NaN kept as a number prints as null but does not equal
  // nullptr.
  EXPECT_EQ(cost_slice_json(session::CostSlice{"a", "b", std::nan(""), 0, 0, "static"})["energy_kwh"],
            nullptr);
}

}  // namespace
}  // namespace corvane::session
