// The GX site reader start-up: which source the configuration asks for, the
// handle and the driver's view of its snapshots.
#include "victron_gx/client.hpp"

#include <gtest/gtest.h>

#include "gx_sim/gx_simulator.hpp"
#include "modbus/io_helpers.hpp"
#include "support/fake_clock.hpp"

namespace corvane::victron_gx {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::testing::FakeClock;
using corvane::testing::run_until;

// MQTT stays off, so from_config picks the Modbus source. The unit id keeps its default of 100.
config::Config modbus_config(std::uint16_t port) {
  config::Config c;
  c.victron_gx.enabled = true;
  c.victron_gx.ip = "127.0.0.1";
  c.victron_gx.port = port;
  return c;
}

TEST(GxSourceSettings, FromConfig) {
  config::Config c;
  EXPECT_TRUE(GxSourceSettings::from_config(c).is_none());  // victron_gx disabled
  c.victron_gx.enabled = true;
  EXPECT_TRUE(GxSourceSettings::from_config(c).is_none());  // no MQTT and no address
  c.victron_gx.ip = "192.0.2.7";
  // Just the address was set, so port 502 and unit 100 are the defaults.
  EXPECT_EQ(GxSourceSettings::from_config(c).source,
            (decltype(GxSourceSettings::source){GxModbusSource{"192.0.2.7", 502, 100}}));
  c.victron_mqtt.enabled = true;  // MQTT wins
  c.victron_mqtt.device_id = "CV7";
  // The address set above is still there and is passed over. With no client id configured, one is
  // built from a fixed prefix and the device id, here CV7.
  EXPECT_EQ(
      GxSourceSettings::from_config(c).source,
      (decltype(GxSourceSettings::source){GxMqttSource{"127.0.0.1", "corvane-victron-mqtt-CV7", 1883, {}}}));
  // The victron_gx switch outranks the choice of source: MQTT is still enabled, yet nothing is to
  // be read.
  c.victron_gx.enabled = false;
  EXPECT_TRUE(GxSourceSettings::from_config(c).is_none());
}

TEST(GxSourceSettings, Equality) {
  config::Config mqtt;
  mqtt.victron_gx.enabled = true;
  mqtt.victron_mqtt.enabled = true;
  config::Config own_client = mqtt;
  // With a client id of its own the device id no longer enters the settings, so changing the
  // device id leaves them equal.
  own_client.victron_mqtt.client_id = "station-a";
  config::Config modbus = modbus_config(502);
  config::PairedBroker pairing{"token", "secret", {}, 8883};

  struct Case {
    const char* name;
    config::Config base;
    std::function<void(config::Config&)> change;
    bool equal;
  };
  const Case cases[] = {
      {"mqtt unit id", mqtt, [](auto& c) { c.victron_gx.unit_id = 7; }, true},
      // The built-in client id follows the device id: a reader left on the
      // old one would still collide with the station the id was changed for.
      {"mqtt device id, built-in client id", mqtt, [](auto& c) { c.victron_mqtt.device_id = "OTHER"; },
       false},
      {"mqtt device id, own client id", own_client, [](auto& c) { c.victron_mqtt.device_id = "OTHER"; },
       true},
      {"mqtt gx ip", mqtt, [](auto& c) { c.victron_gx.ip = "192.0.2.1"; }, true},
      {"mqtt host", mqtt, [](auto& c) { c.victron_mqtt.broker_host = "127.0.0.2"; }, false},
      {"mqtt client id", mqtt, [](auto& c) { c.victron_mqtt.client_id = "x"; }, false},
      {"mqtt port", mqtt, [](auto& c) { c.victron_mqtt.broker_port = 1884; }, false},
      {"mqtt pairing", mqtt, [&](auto& c) { c.victron_mqtt.paired_broker = pairing; }, false},
      {"modbus unit id", modbus, [](auto& c) { c.victron_gx.unit_id = 7; }, false},
      {"modbus port", modbus, [](auto& c) { c.victron_gx.port = 503; }, false},
      {"modbus host", modbus, [](auto& c) { c.victron_gx.ip = "127.0.0.01"; }, false},
      {"modbus to mqtt", modbus, [](auto& c) { c.victron_mqtt.enabled = true; }, false},
      {"modbus mqtt section", modbus, [](auto& c) { c.victron_mqtt.broker_port = 1; }, true},
      {"none to none", config::Config{}, [](auto& c) { c.victron_gx.ip = "192.0.2.1"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so the base stays as it was for the comparison and for later rows.
    auto changed = c.base;
    c.change(changed);
    EXPECT_EQ(GxSourceSettings::from_config(c.base) == GxSourceSettings::from_config(changed), c.equal);
  }
  // Pairings compare in every field.
  auto a = mqtt, b = mqtt;
  a.victron_mqtt.paired_broker = pairing;
  b.victron_mqtt.paired_broker = pairing;
  EXPECT_EQ(GxSourceSettings::from_config(a), GxSourceSettings::from_config(b));
  // The last of the 32 bytes, so a comparison that stopped early would be noticed. Both sides were
  // equal just before, which leaves this byte as the sole difference.
  b.victron_mqtt.paired_broker->certificate_sha256[31] = 1;
  EXPECT_NE(GxSourceSettings::from_config(a), GxSourceSettings::from_config(b));
}

TEST(GxClient, DriverReadingCodings) {
  struct Case {
    // The two enums use the word Stale for different things: the reader's Stale becomes the
    // driver's Outdated, and its Lost becomes the driver's Stale. Mapping them by name would be
    // wrong.
    GxLinkState link;
    driver::GxDataFreshness freshness;
    std::uint8_t kind;
    driver::InverterKind driver_kind;
  };
  const Case cases[] = {
      {GxLinkState::Waiting, driver::GxDataFreshness::NotReady, kInverterUnknown, driver::InverterKind::None},
      {GxLinkState::Fresh, driver::GxDataFreshness::Valid, kInverterVeBus, driver::InverterKind::VeBus},
      {GxLinkState::Stale, driver::GxDataFreshness::Outdated, kInverterMulti, driver::InverterKind::MultiRs},
      {GxLinkState::Lost, driver::GxDataFreshness::Stale, kInverterUnknown, driver::InverterKind::None},
  };
  for (const auto& c : cases) {
    // The same values go into every row and must come out in every row, even for Waiting and Lost.
    // The conversion blanks nothing, so a user of the reading has to look at its freshness first.
    GxSiteSnapshot s;
    s.link = c.link;
    s.values.inverter_kind = c.kind;
    // One source value feeds both vebus_state and inverter_state, whatever the inverter kind. At
    // 258 it would also show a cut to 8 bits.
    s.values.system_state = 258;
    s.values.ac_input_present = true;
    // 240 does not fit a signed 8-bit number, so a narrow conversion would turn it negative.
    s.values.active_input_source = 240;
    s.values.dc_pv_w = 5;
    s.values.grid_w = -7;
    s.values.inverter_unit_id = 227;
    s.age_ms = 4200;
    s.store_count = 9;
    s.source_connected = true;
    auto d = driver_site_reading(s);
    EXPECT_EQ(d.freshness, c.freshness);
    EXPECT_EQ(d.inverter_kind, c.driver_kind);
    EXPECT_EQ(d.vebus_state, 258);
    EXPECT_EQ(d.inverter_state, 258);
    EXPECT_TRUE(d.on_grid);
    EXPECT_EQ(d.active_input_source, std::int16_t{240});
    EXPECT_EQ(d.pv_dc_w, 5);
    EXPECT_EQ(d.grid_total_w, -7);
    EXPECT_EQ(d.inverter_unit_id, std::uint8_t{227});
    EXPECT_EQ(d.data_age_ms, 4200u);
    EXPECT_EQ(d.message_counter, 9u);
    EXPECT_TRUE(d.connected);
  }
}

TEST(GxClient, NoneSpawnsNothing) {
  asio::io_context ctx;
  auto clock = std::make_shared<FakeClock>();
  config::Config c;
  c.victron_gx.enabled = true;
  EXPECT_EQ(GxClient::spawn(c, clock, clock, ctx.get_executor()), nullptr);
  // The clock was passed in twice, and a count of 1 shows that neither copy was kept.
  EXPECT_EQ(clock.use_count(), 1);
}

TEST(GxClient, DroppingTheHandleStopsTheReaderAndClosesItsConnection) {
  // The handles declared below are destroyed before the context their tasks run on, and the
  // context before the simulator.
  tools::GxSimulator sim;
  asio::io_context ctx;
  auto clock = std::make_shared<FakeClock>();
  auto client = GxClient::spawn(modbus_config(sim.port()), clock, clock, ctx.get_executor());
  ASSERT_NE(client, nullptr);
  // The context has not run yet, so the reader cannot have connected and this check does not
  // depend on timing.
  EXPECT_EQ(client->latest_site_snapshot()->freshness, driver::GxDataFreshness::NotReady);  // waiting
  ASSERT_TRUE(run_until(ctx, [&] { return client->snapshot().link == GxLinkState::Fresh; }));
  auto reading = client->latest_site_snapshot();
  EXPECT_EQ(reading->freshness, driver::GxDataFreshness::Valid);
  EXPECT_EQ(reading->inverter_unit_id, std::uint8_t{227});
  EXPECT_EQ(sim.open_connections(), 1u);

  // Weak, because a shared pointer held here would keep the state alive and expired() could never
  // become true.
  std::weak_ptr<GxSiteState> state = client->state();
  client.reset();  // the task waits in its cycle sleep
  // The context has to run on after the reset, since the task can finish its clean-up nowhere
  // else.
  ASSERT_TRUE(run_until(ctx, [&] { return sim.open_connections() == 0 && state.expired(); }));
  EXPECT_EQ(clock->sleepers(), 0u);

  // A new reader starts from nothing.
  auto again = GxClient::spawn(modbus_config(sim.port()), clock, clock, ctx.get_executor());
  // Counter and link begin anew, so nothing of the earlier reader's state is carried over.
  EXPECT_EQ(again->snapshot().store_count, 0u);
  EXPECT_EQ(again->snapshot().link, GxLinkState::Waiting);
  ASSERT_TRUE(run_until(ctx, [&] { return sim.open_connections() == 1; }));
  // Dropped while it waits to retry: nothing is left behind either.
  sim.stop_listening();
  // Ends the cycle sleep, so the reader tries again and finds the simulator gone.
  clock->advance(1s);
  // Both conditions are needed: a sleeper alone could also be the normal cycle sleep of a
  // connected reader.
  ASSERT_TRUE(run_until(ctx, [&] { return !again->snapshot().source_connected && clock->sleepers() == 1; }));
  again.reset();
  // The clock is not advanced here, so the sleeper can vanish just by being cancelled and not by
  // running out.
  ASSERT_TRUE(run_until(ctx, [&] { return clock->sleepers() == 0; }));
}

}  // namespace
}  // namespace corvane::victron_gx
