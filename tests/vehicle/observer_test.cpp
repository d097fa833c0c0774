/*
 * Checks how a driver snapshot and MQTT messages from the GX turn into a verdict on which vehicle
 * is at the charger. The snapshot gives a presence, which also feeds the arrival tracking, the
 * messages fill an inventory, and decide_vehicle joins these with the age of the inventory. The
 * session tests run the same path over a scripted connection, where a keepalive asks for a full
 * publish and its echo makes the inventory valid. Time is passed in as arguments, a monotonic
 * value for the timers and Unix seconds for the age of data, so no test has to wait. The last test
 * covers the feed that hands snapshots to subscribers.
 */
#include "vehicle/observer.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "core/rfc3339.hpp"

namespace corvane::vehicle {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kPortal = "0123456789ab";

// A snapshot that meets every condition for a known presence, so a test can spoil one field at a
// time. The timestamp is kNow - age_s, which means a negative age lies in the future.
driver::DriverSnapshot running(std::int64_t age_s, std::uint32_t status) {
  driver::DriverSnapshot s;
  s.driver_state = "Running";
  s.modbus_connected = true;
  s.status = driver::evcs_status_from_number(status);
  s.timestamp = core::format_rfc3339_with_offset(ports::UtcTime(std::chrono::seconds(kNow - age_s)), 0s);
  return s;
}

// Ages from 0 to 15 s are accepted, so 16 s gives Unknown, and so does a timestamp 1 s ahead of
// now. Within that range statuses 2 and 7 mean a vehicle, 0 means none, and 9 leaves it open.
TEST(VehiclePresence, FromTheDriverSnapshot) {
  struct Case {
    std::int64_t age;
    std::uint32_t status;
    VehiclePresence want;
  } cases[] = {
      {3, 2, VehiclePresence::Connected}, {15, 7, VehiclePresence::Connected},
      {16, 2, VehiclePresence::Unknown},  {-1, 2, VehiclePresence::Unknown},
      {3, 9, VehiclePresence::Unknown},   {3, 0, VehiclePresence::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vehicle_presence(running(c.age, c.status), kNow), c.want) << c.age << " s, status " << c.status;
  }
  // Each of the three spoilt snapshots starts again from a good one, so a single field is to
  // blame. The answer has to be Unknown and not None, since None would count as a departure in
  // track_vehicle.
  auto s = running(3, 2);
  s.modbus_connected = false;
  EXPECT_EQ(vehicle_presence(s, kNow), VehiclePresence::Unknown);
  s = running(3, 2);
  s.driver_state = "Initializing";
  EXPECT_EQ(vehicle_presence(s, kNow), VehiclePresence::Unknown);
  s = running(3, 2);
  s.timestamp = "not a time";
  EXPECT_EQ(vehicle_presence(s, kNow), VehiclePresence::Unknown);
}

TEST(VehicleTracking, ConnectedSinceOnlyWhenSeenArriving) {
  VehicleTracking t;
  track_vehicle(t, VehiclePresence::Connected, 100);  // already there at start
  EXPECT_EQ(t.vehicle_present, true);
  // The vehicle was there on the first look, so its arrival time is not known and must stay unset.
  // decide_vehicle would otherwise demand a charge later than a made-up arrival.
  EXPECT_FALSE(t.connected_since);
  track_vehicle(t, VehiclePresence::None, 110);
  // Unknown leaves the last known state alone: vehicle_present is still false from 110, so the
  // Connected at 120 counts as an arrival seen.
  track_vehicle(t, VehiclePresence::Unknown, 115);
  EXPECT_EQ(t.vehicle_present, false);
  track_vehicle(t, VehiclePresence::Connected, 120);
  EXPECT_EQ(t.connected_since, 120);

  VehicleTracking unknown;
  track_vehicle(unknown, VehiclePresence::Unknown, 100);
  // Tests that the optional is empty, meaning no view yet, which differs from the known absence
  // compared with false above.
  EXPECT_FALSE(unknown.vehicle_present);
}

// The payload form of the GX, an object with a single member: value("CV123") gives
// {"value":"CV123"}.
std::string value(const json& v) {
  return json{{"value", v}}.dump();
}

// An inventory with this station at instance 3 and one vehicle.
VehicleInventory inventory(const json& connection) {
  VehicleInventory inv;
  apply_vehicle_message(inv, "evcharger/3/Serial", value("CV123"));
  apply_vehicle_message(inv, "evcharger/4/Serial", value("OTHER"));
  apply_vehicle_message(inv, "ev/0/Mgmt/Connection", value(connection));
  apply_vehicle_message(inv, "ev/0/CustomName", value("Family car"));
  apply_vehicle_message(inv, "ev/0/Soc", value(55.5));
  // This is 5 s after the inventory time of kNow - 10 that the tests pass in, and it is still
  // accepted as a contact time.
  apply_vehicle_message(inv, "ev/0/LastUpdated/EvContact", value(kNow - 5));
  return inv;
}

TEST(DecideVehicle, Table) {
  // No arrival recorded, so the rule about charging since the arrival stays out of this table.
  const VehicleTracking tracking;
  const std::optional<std::int64_t> fresh = kNow - 10;
  struct Case {
    const char* name;
    // Applied to an inventory built anew for each row, so changes do not add up from row to row.
    std::function<void(VehicleInventory&)> change;
    VehiclePresence presence = VehiclePresence::Connected;
    std::optional<std::int64_t> time = kNow - 10;
    VehicleStatus want;
    // Whether the verdict carries the inventory time. It does as soon as the inventory was
    // consulted, even for Unmatched, Ambiguous or an unknown serial. It is absent when the
    // presence or the age of the inventory, 46 s or more, settles the matter first.
    bool observed = true;
  } cases[] = {
      {"matched by evcharger/3", [](auto&) {}, VehiclePresence::Connected, fresh, VehicleStatus::Matched},
      {"matched by the instance alone",
       [](auto& inv) { apply_vehicle_message(inv, "ev/0/Mgmt/Connection", value("3")); },
       VehiclePresence::Connected, fresh, VehicleStatus::Matched},
      {"another station's vehicle",
       [](auto& inv) { apply_vehicle_message(inv, "ev/0/Mgmt/Connection", value("evcharger/4")); },
       VehiclePresence::Connected, fresh, VehicleStatus::Unmatched},
      {"two stations with our serial",
       [](auto& inv) { apply_vehicle_message(inv, "evcharger/4/Serial", value("CV123")); },
       VehiclePresence::Connected, fresh, VehicleStatus::Ambiguous},
      {"two vehicles at our station",
       [](auto& inv) { apply_vehicle_message(inv, "ev/1/Mgmt/Connection", value("3")); },
       VehiclePresence::Connected, fresh, VehicleStatus::Ambiguous},
      {"our serial unknown to the GX",
       [](auto& inv) { apply_vehicle_message(inv, "evcharger/3/Serial", value("  ")); },
       VehiclePresence::Connected, fresh, VehicleStatus::Unavailable},
      {"no vehicle at the charger", [](auto&) {}, VehiclePresence::None, fresh, VehicleStatus::Disconnected,
       false},
      {"driver view unknown", [](auto&) {}, VehiclePresence::Unknown, fresh, VehicleStatus::Unavailable,
       false},
      {"no inventory yet", [](auto&) {}, VehiclePresence::Connected, std::nullopt, VehicleStatus::Unavailable,
       false},
      {"inventory 45 s old", [](auto&) {}, VehiclePresence::Connected, kNow - 45, VehicleStatus::Matched},
      {"inventory 46 s old", [](auto&) {}, VehiclePresence::Connected, kNow - 46, VehicleStatus::Unavailable,
       false},
  };
  for (const auto& c : cases) {
    auto inv = inventory("evcharger/3");
    c.change(inv);
    auto got = decide_vehicle(c.presence, inv, c.time, kNow, tracking, "CV123");
    EXPECT_EQ(got.status, c.want) << c.name;
    EXPECT_EQ(got.observed_at.has_value(), c.observed) << c.name;
    if (c.observed) {
      EXPECT_EQ(got.observed_at, c.time) << c.name;
    }
    // Vehicle data goes out with Matched alone; an ambiguous or foreign vehicle must not leak its
    // values into the result.
    EXPECT_EQ(got.vehicle.has_value(), c.want == VehicleStatus::Matched) << c.name;
  }
}

TEST(DecideVehicle, VehicleValuesAndTheirLimits) {
  auto inv = inventory("evcharger/3");
  auto got = decide_vehicle(VehiclePresence::Connected, inv, kNow - 10, kNow, {}, "CV123");
  ASSERT_TRUE(got.vehicle);
  EXPECT_EQ(got.vehicle->name, "Family car");
  EXPECT_EQ(got.vehicle->soc, 55.5);
  EXPECT_EQ(got.vehicle->last_contact, kNow - 5);
  // No brand was ever sent, and the field stays unset instead of becoming an empty string.
  EXPECT_FALSE(got.vehicle->brand);

  // A value outside its limits costs just its own field: 101 percent, texts with control
  // characters and a contact too far ahead all vanish, while the match itself and the range of
  // 10000 km stay.
  apply_vehicle_message(inv, "ev/0/Soc", value(101));
  apply_vehicle_message(inv, "ev/0/Brand", value("Tab\there"));
  // In UTF-8 this is the two bytes C2 85, so a test for bytes below 0x20 would let it through.
  apply_vehicle_message(inv, "ev/0/Model", value("\u0085"));  // a C1 control
  apply_vehicle_message(inv, "ev/0/RangeToGo", value(10000));
  // 61 s after the inventory time, which is 51 s after kNow. The contact 5 s after the inventory
  // time was kept above; this one is dropped.
  apply_vehicle_message(inv, "ev/0/LastUpdated/EvContact", value(kNow - 10 + 61));
  got = decide_vehicle(VehiclePresence::Connected, inv, kNow - 10, kNow, {}, "CV123");
  EXPECT_EQ(got.status, VehicleStatus::Matched);
  ASSERT_TRUE(got.vehicle);
  EXPECT_FALSE(got.vehicle->soc);
  EXPECT_FALSE(got.vehicle->brand);
  EXPECT_FALSE(got.vehicle->model);
  EXPECT_EQ(got.vehicle->range_km, 10000);
  EXPECT_FALSE(got.vehicle->last_contact);

  // Seen arriving 100 s ago: the GX vehicle must have charged since.
  VehicleTracking arrived{true, kNow - 100};
  EXPECT_EQ(decide_vehicle(VehiclePresence::Connected, inv, kNow - 10, kNow, arrived, "CV123").status,
            VehicleStatus::Unmatched);
  // Charged 50 s ago, after the arrival 100 s ago, so the vehicle in the inventory can be the one
  // that arrived. A charge 150 s ago, as set below, lies before the arrival and proves nothing.
  apply_vehicle_message(inv, "ev/0/LastUpdated/Charging", value(kNow - 50));
  EXPECT_EQ(decide_vehicle(VehiclePresence::Connected, inv, kNow - 10, kNow, arrived, "CV123").status,
            VehicleStatus::Matched);
  apply_vehicle_message(inv, "ev/0/LastUpdated/Charging", value(kNow - 150));
  EXPECT_EQ(decide_vehicle(VehiclePresence::Connected, inv, kNow - 10, kNow, arrived, "CV123").status,
            VehicleStatus::Unmatched);
}

TEST(ApplyVehicleMessage, ChangesCapsAndRemoval) {
  VehicleInventory inv;
  // The result tells the caller whether a new inventory read is needed. The instance is parsed as
  // a number, so +3 and 3 name the same station and the repeat on the next line is no change.
  EXPECT_TRUE(apply_vehicle_message(inv, "evcharger/+3/Serial", value("A")));
  EXPECT_FALSE(apply_vehicle_message(inv, "evcharger/3/Serial", value("A")));
  EXPECT_TRUE(apply_vehicle_message(inv, "evcharger/3/Serial", value("B")));
  // 4294967296 is 2^32, one more than a 32-bit instance can hold; it is refused and not wrapped to
  // 0.
  EXPECT_FALSE(apply_vehicle_message(inv, "evcharger/4294967296/Serial", value("A")));
  EXPECT_FALSE(apply_vehicle_message(inv, "evcharger/x/Serial", value("A")));
  // Only a change of the vehicle's station link starts a new inventory read.
  EXPECT_TRUE(apply_vehicle_message(inv, "ev/0/Mgmt/Connection", value("3")));
  EXPECT_FALSE(apply_vehicle_message(inv, "ev/0/Mgmt/Connection", value("3")));
  EXPECT_FALSE(apply_vehicle_message(inv, "ev/0/Soc", value(3)));
  EXPECT_FALSE(apply_vehicle_message(inv, "ev/0/Unknown", value(3)));
  // An empty payload on any known value removes the whole vehicle, including the link set above,
  // and not just the Soc. The repeat finds nothing to remove and reports no change.
  EXPECT_TRUE(apply_vehicle_message(inv, "ev/0/Soc", ""));
  EXPECT_TRUE(inv.vehicles.empty());
  EXPECT_FALSE(apply_vehicle_message(inv, "ev/0/Soc", ""));

  // Adds instances 11 to 73, which are 63 stations, and with instance 3 the cap of 64 is reached
  // exactly without an overflow. Station 999 would be the 65th: it is not stored, but the overflow
  // flag is set and reported as a change.
  for (std::uint32_t i = 1; i < 64; ++i)
    apply_vehicle_message(inv, fmt::format("evcharger/{}/Serial", i + 10), value("S"));
  EXPECT_EQ(inv.station_serials.size(), 64u);
  EXPECT_FALSE(inv.overflow);
  EXPECT_TRUE(apply_vehicle_message(inv, "evcharger/999/Serial", value("S")));
  EXPECT_TRUE(inv.overflow);
  EXPECT_EQ(inv.station_serials.size(), 64u);
  EXPECT_EQ(decide_vehicle(VehiclePresence::Connected, inv, kNow, kNow, {}, "A").status,
            VehicleStatus::Unavailable);
}

// Live by default. The retain flag matters because the session skips retained vehicle values.
mqtt::Publish publish(std::string topic, std::string payload, bool retain = false) {
  mqtt::Publish p;
  p.topic = std::move(topic);
  p.payload = std::move(payload);
  p.retain = retain;
  return p;
}

// Builds a topic as the GX publishes it; passing another portal id imitates a second GX on the
// same broker.
std::string n(std::string_view rest, std::string_view portal = kPortal) {
  return fmt::format("N/{}/{}", portal, rest);
}

class VehicleSessionTest : public ::testing::Test {
 protected:
  VehicleTracking tracking;
  ports::MonoTime t0{std::chrono::hours(1)};
  // Declared after tracking and t0 because members are initialised in that order and the session
  // is built from both. The fixed token lets the tests compare the keepalive and its echo as
  // literal text.
  VehicleSession session{"CV123", tracking, t0, [] { return std::string("token-1"); }};

  // Brings the session to the point where it knows its GX: connection acknowledged, filters
  // requested and granted, portal serial received. An empty result from on_event means carry on,
  // while a text is the reason the session ends.
  void connect() {
    ASSERT_FALSE(session.on_event(mqtt::ConnAck{}, t0, kNow));
    auto r = session.take_requests();
    ASSERT_EQ(r.size(), 1u);
    const auto& filters = std::get<VehicleSubscribe>(r[0]).filters;
    ASSERT_EQ(filters.size(), 13u);
    // The portal id is not known before the serial arrives, so a plus sign stands in its place in
    // the filters.
    EXPECT_EQ(filters[0].filter, "N/+/system/0/Serial");
    EXPECT_EQ(filters[1].filter, "N/+/full_publish_completed");
    EXPECT_EQ(filters[2].filter, "N/+/evcharger/+/Serial");
    EXPECT_EQ(filters[3].filter, "N/+/ev/+/Mgmt/Connection");
    EXPECT_EQ(filters[12].filter, "N/+/ev/+/LastUpdated/Charging");
    for (const auto& f : filters) EXPECT_EQ(f.qos, mqtt::QoS::AtMostOnce);
    ASSERT_FALSE(session.on_event(mqtt::SubAck{1, std::vector<std::uint8_t>(13, 0)}, t0, kNow));
    // Retained, and taken all the same, unlike retained vehicle values.
    ASSERT_FALSE(session.on_event(publish(n("system/0/Serial"), value(kPortal), true), t0, kNow));
  }
  // The session answers with either a snapshot or the reason it ended. An unexpected end is
  // recorded as a failure and an empty snapshot returned, so the calling test can go on.
  VehicleSnapshot step(ports::MonoTime at, std::int64_t unix_now,
                       VehiclePresence p = VehiclePresence::Connected) {
    auto r = session.step(p, at, unix_now);
    if (auto* reason = std::get_if<std::string>(&r)) {
      ADD_FAILURE() << "session ended: " << *reason;
      return {};
    }
    return std::get<VehicleSnapshot>(r);
  }
  // Completes the pending read; the token must be the one sent in the keepalive.
  void echo(ports::MonoTime at, std::int64_t unix_now) {
    ASSERT_FALSE(session.on_event(
        publish(n("full_publish_completed"), R"({"full-publish-completed-echo":"token-1"})"), at, unix_now));
  }
};

TEST_F(VehicleSessionTest, InventoryReadWithEchoThenMatchedAndRetainedValuesIgnored) {
  connect();
  EXPECT_EQ(session.portal_id(), std::string(kPortal));
  EXPECT_EQ(step(t0, kNow).status, VehicleStatus::Unavailable);
  auto r = session.take_requests();
  ASSERT_EQ(r.size(), 1u);
  const auto& keepalive = std::get<VehiclePublish>(r[0]);
  EXPECT_EQ(keepalive.topic, "R/0123456789ab/keepalive");
  EXPECT_EQ(keepalive.payload, R"({"keepalive-options":[{"full-publish-completed-echo":"token-1"}]})");

  for (auto [rest, v] : std::initializer_list<std::pair<const char*, json>>{
           {"evcharger/3/Serial", "CV123"}, {"ev/0/Mgmt/Connection", "evcharger/3"}, {"ev/0/Soc", 40}}) {
    ASSERT_FALSE(session.on_event(publish(n(rest), value(v)), t0 + 1s, kNow + 1));
  }
  // A retained Soc is not taken; another GX's or a wrong echo changes nothing.
  ASSERT_FALSE(session.on_event(publish(n("ev/0/Soc"), value(99), true), t0 + 1s, kNow + 1));
  ASSERT_FALSE(session.on_event(publish(n("ev/0/Soc", "aaaaaaaaaaaa"), value(98)), t0 + 1s, kNow + 1));
  ASSERT_FALSE(session.on_event(
      publish(n("full_publish_completed"), R"({"full-publish-completed-echo":"x"})"), t0 + 1s, kNow + 1));
  // All values have arrived by now, but without the right echo the inventory may still be
  // incomplete, so it does not count yet.
  EXPECT_FALSE(session.inventory_valid());
  echo(t0 + 2s, kNow + 2);
  auto got = step(t0 + 2s, kNow + 2);
  EXPECT_EQ(got.status, VehicleStatus::Matched);
  // The time of the echo, not of the values, which came at kNow + 1.
  EXPECT_EQ(got.observed_at, kNow + 2);
  ASSERT_TRUE(got.vehicle);
  EXPECT_EQ(got.vehicle->soc, 40);
  EXPECT_TRUE(session.take_requests().empty());

  // The same value not retained is stored.
  ASSERT_FALSE(session.on_event(publish(n("ev/0/Soc"), value(99)), t0 + 3s, kNow + 3));
  EXPECT_EQ(step(t0 + 3s, kNow + 3).vehicle->soc, 99);

  // The next read 30 s after the echo; without a new one the result goes
  // unavailable 46 s after the last.
  EXPECT_TRUE(session.take_requests().empty());
  // 29 s after the echo at t0 + 2s, so no read is due; one second later it is.
  step(t0 + 31s, kNow + 31);
  EXPECT_TRUE(session.take_requests().empty());
  EXPECT_EQ(step(t0 + 32s, kNow + 32).status, VehicleStatus::Matched);
  EXPECT_EQ(session.take_requests().size(), 1u);
  // The two clocks part here on purpose. Data age runs on Unix time, 47 - 2 = 45 s, still good,
  // and then 46 s. The echo timeout runs on monotonic time and is just 7 s and 8 s into its 10 s,
  // so the session outlives its data.
  EXPECT_EQ(step(t0 + 39s, kNow + 47).status, VehicleStatus::Matched);
  EXPECT_EQ(step(t0 + 40s, kNow + 48).status, VehicleStatus::Unavailable);
  // The pending echo times out after 10 s.
  auto end = session.step(VehiclePresence::Connected, t0 + 42s, kNow + 49);
  ASSERT_TRUE(std::holds_alternative<std::string>(end));
  EXPECT_EQ(std::get<std::string>(end), "GX vehicle inventory read timed out");
}

TEST_F(VehicleSessionTest, ALinkChangeStartsANewReadAndEndingEvents) {
  connect();
  step(t0, kNow);
  // Discards the first keepalive, so the count further down sees just the new one.
  session.take_requests();
  echo(t0 + 1s, kNow + 1);
  ASSERT_FALSE(session.on_event(publish(n("ev/0/Mgmt/Connection"), value("3")), t0 + 2s, kNow + 2));
  EXPECT_FALSE(session.inventory_valid());
  // One second after the last echo: a changed link asks for a read at once and does not wait for
  // the 30 s interval.
  step(t0 + 2s, kNow + 2);
  EXPECT_EQ(session.take_requests().size(), 1u);

  EXPECT_EQ(session.on_event(publish(n("system/0/Serial", "aaaaaaaaaaaa"), value("aaaaaaaaaaaa")), t0, kNow),
            "Multiple GX systems on vehicle MQTT broker");
  EXPECT_EQ(session.on_event(mqtt::SubAck{1, {0, 3}}, t0, kNow), "GX vehicle MQTT subscription denied");
  EXPECT_EQ(session.on_event(mqtt::Disconnect{}, t0, kNow), "GX vehicle MQTT disconnected");
  auto bad = session.on_event(publish(n("full_publish_completed"), "{"), t0, kNow);
  ASSERT_TRUE(bad);
  // The reason passes on the message of the JSON parser, so just a fragment of it is compared.
  EXPECT_NE(bad->find("parse error"), std::string::npos);
}

TEST(VehicleFeed, PublishWakesOnlyOnChangeAndNaNNeverEquals) {
  VehicleFeed feed;
  auto rx = feed.subscribe();
  VehicleSnapshot matched{VehicleStatus::Matched, kNow, VehicleData{.soc = 50.0}};
  EXPECT_TRUE(feed.publish(matched));
  EXPECT_TRUE(rx.has_changed());
  // Marks the value as seen; without this has_changed would stay true and hide whether the equal
  // publish woke anyone.
  rx.borrow_and_update();
  EXPECT_FALSE(feed.publish(matched));
  EXPECT_FALSE(rx.has_changed());
  // NaN differs from itself, so every publish of such a snapshot counts as a change and wakes the
  // subscribers.
  matched.vehicle->soc = std::nan("");
  EXPECT_TRUE(feed.publish(matched));
  EXPECT_TRUE(feed.publish(matched));
  // One for the first snapshot and one for each of the two with NaN; the equal publish did not
  // raise the version.
  EXPECT_EQ(feed.current_versioned().second, 3u);
}

}  // namespace
}  // namespace corvane::vehicle
