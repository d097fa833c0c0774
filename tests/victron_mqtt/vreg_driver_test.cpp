// GX writes through the real driver command path: what the VREG handler
// queues is what the driver applies.
#include <gtest/gtest.h>

#include "driver/driver_fixture.hpp"
#include "victron_mqtt/vreg_requests.hpp"
#include "vreg_fixture.hpp"

namespace corvane::victron_mqtt {
namespace {

class VregDriver : public driver::test::DriverTest {};

// The GX may write up to 255 A to 0xE3BD; the driver keeps the station
// maximum at defaults.station_max_current.
TEST_F(VregDriver, MaximumCurrentWriteIsClampedToTheStationMaximum) {
  config.defaults.station_max_current = 20.0f;
  auto& rt = installed();
  VregSession session(driver::CommandSender::pending_list(rt.pending_commands), config, clock);
  const auto snapshot = test::ready_snapshot(*clock);
  const std::string topic = vreg_request_topic(config.victron_mqtt.device_id, kVregSet);

  for (int value : {255, 12}) {
    const std::string payload = test::bytes({0xE3, 0xBD, 0x18, value});
    auto r = handle_vreg_request(session, snapshot, {topic, payload, "c"});
    ASSERT_TRUE(r) << r.error().to_string();
    run(driver::apply_driver_commands(rt));
    const float expected = value == 255 ? 20.0f : 12.0f;
    EXPECT_FLOAT_EQ(rt.max_current, expected) << value;
    EXPECT_FLOAT_EQ(driver::build_driver_snapshot(rt).station_max_current, expected) << value;
  }
}

}  // namespace
}  // namespace corvane::victron_mqtt
