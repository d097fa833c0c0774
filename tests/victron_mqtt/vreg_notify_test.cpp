#include <gtest/gtest.h>

#include "victron_mqtt/vreg_notify.hpp"
#include "victron_mqtt/vreg_values.hpp"
#include "vreg_fixture.hpp"

namespace corvane::victron_mqtt {
namespace {

using test::bytes;
using test::hex;

class VregNotify : public ::testing::Test {
 protected:
  test::SessionRig rig;
  driver::DriverSnapshot snap = test::ready_snapshot(*rig.clock);
  VregNotifyState state;
  std::vector<std::string> published;  // "<hex payload>" of each notification
  std::optional<std::string> fail_with;
  NotifyPublisher publisher = [this](const VregMessage& m) -> Result<void, std::string> {
    if (fail_with) return Err(*fail_with);
    EXPECT_EQ(m.topic, "I/local/in/evcharger/CORVANE00001/vregnotify");
    EXPECT_FALSE(m.correlation_data);
    published.push_back(hex(m.payload));
    return {};
  };

  // One notification step; the payloads it published.
  std::vector<std::string> step(bool ready = true) {
    published.clear();
    auto r = queue_live_state_notifications(rig.session, snap, ready, state, publisher);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return published;
  }

  // A vregnotify request from the GX: handled, its replies published, then
  // recorded.
  Result<std::size_t, VregRequestError> gx_notify(const std::string& payload) {
    const std::string topic = vreg_request_topic("CORVANE00001", kVregNotify);
    auto replies = handle_vreg_request(rig.session, snap, {topic, payload, std::nullopt});
    EXPECT_TRUE(replies);
    return state.record_notify_request(payload, *replies);
  }

  static std::string ids(std::initializer_list<std::uint16_t> list) {
    std::string p;
    for (auto id : list) put_u16(p, id);
    return p;
  }
};

TEST_F(VregNotify, FirstConnectionFollowsTheDefaultIdsAndSeedsStaySilent) {
  state.prepare_for_connection();
  EXPECT_EQ(state.notify_ids, (std::set<std::uint16_t>{0xE36E, 0xE36F, 0xE3B5, 0xE3BF}));
  EXPECT_EQ(step(), std::vector<std::string>{"E3 B5 00 00 01"});
  EXPECT_EQ(step(), std::vector<std::string>{});  // unchanged snapshot: nothing

  snap.evcs.alarms.warnings = 4;
  snap.mode = 2;
  EXPECT_EQ(step(), (std::vector<std::string>{"E3 6E 00 00 04", "E3 B5 00 00 02"}));
  EXPECT_EQ(step(), std::vector<std::string>{});
}

TEST_F(VregNotify, NothingWhileNotReady) {
  state.prepare_for_connection();
  const auto before = state.last_published;
  EXPECT_EQ(step(false), std::vector<std::string>{});
  EXPECT_EQ(state.last_published, before);
  VregNotifyState empty;
  EXPECT_TRUE(queue_live_state_notifications(rig.session, snap, true, empty, publisher));
  EXPECT_TRUE(published.empty());
}

TEST_F(VregNotify, SeedResetUnlessTheRequestNamesAllThree) {
  struct Case {
    const char* what;
    std::string request;
    std::vector<std::string> next_step;
  };
  const Case cases[] = {
      // The replies of the request stand for the three seeded ids.
      {"all three", ids({0xE3BF, 0xE36F, 0xE36E}), {}},
      // Reset to the zero payload: the warnings go out again.
      {"one missing", ids({0xE36F, 0xE3BF}), {"E3 6E 00 00 04"}},
      {"empty payload", "", {"E3 6E 00 00 04"}},
  };
  for (const auto& c : cases) {
    VregNotifyState fresh;
    state = fresh;
    state.prepare_for_connection();
    snap.evcs.alarms.warnings = 4;
    step();
    ASSERT_TRUE(gx_notify(c.request)) << c.what;
    EXPECT_EQ(state.notify_ids.size(), 4u) << c.what;
    EXPECT_EQ(step(), c.next_step) << c.what;
  }
}

TEST_F(VregNotify, RequestRepliesAreRememberedAndReconnectRepublishes) {
  state.prepare_for_connection();
  step();
  ASSERT_TRUE(gx_notify(ids({0xE3BA, 0xE3BA, 0xE36E, 0xE36F, 0xE3BF})));
  EXPECT_TRUE(state.notify_ids.contains(0xE3BA));
  EXPECT_EQ(step(), std::vector<std::string>{});  // the request's replies count as published

  // A reconnect forgets all but the seeded entries.
  state.prepare_for_connection();
  EXPECT_EQ(step(), (std::vector<std::string>{"E3 B5 00 00 01", "E3 BA 00 00 00"}));
  state.clear();
  EXPECT_TRUE(state.notify_ids.empty());
  EXPECT_TRUE(state.last_published.empty());
}

// The set of followed ids stops at 64, the most one built request carries;
// past that every step would be refused and the session would reconnect
// every second for good. A request that brings more new ids is still
// answered and recorded: its lowest new ids fill the set, the rest are
// answered once and not followed.
TEST_F(VregNotify, FollowedIdsAreCappedAt64) {
  state.prepare_for_connection();
  std::string fifty_nine;
  for (std::uint16_t id = 0x1000; id < 0x1000 + 59; ++id) put_u16(fifty_nine, id);
  ASSERT_EQ(*gx_notify(fifty_nine), 0u);
  EXPECT_EQ(state.notify_ids.size(), kMaxNotifyIds - 1);

  // Two new ids (given out of order), room for one: the lower is followed.
  ASSERT_EQ(*gx_notify(ids({0x2001, 0x2000, 0x1000, 0x1000, 0xE36E})), 1u);
  EXPECT_EQ(state.notify_ids.size(), kMaxNotifyIds);
  EXPECT_TRUE(state.notify_ids.contains(0x2000));
  EXPECT_FALSE(state.notify_ids.contains(0x2001));
  EXPECT_FALSE(state.last_published.contains(0x2001));
  step();

  // A full set: new ids are answered, nothing grows, the seeded ids reset
  // as for any request that does not name them all.
  state.last_published[0xE36F] = "stale";
  ASSERT_EQ(*gx_notify(ids({0x3000})), 1u);
  EXPECT_EQ(state.notify_ids.size(), kMaxNotifyIds);
  EXPECT_EQ(state.last_published.at(0xE36F), zero_notify_payload(0xE36F));

  snap.mode = 0;
  EXPECT_EQ(step(), std::vector<std::string>{"E3 B5 00 00 00"});
  EXPECT_FALSE(state.record_notify_request(ids({0x1000}) + "x", {}));
}

TEST_F(VregNotify, AQueueFailureReleasesControlAndEndsTheStep) {
  state.prepare_for_connection();
  rig.session.control_acquired = true;
  rig.session.control_pending = true;
  rig.session.acquired_at_poll = snap.total_polls;
  fail_with = "request queue is full";
  auto r = queue_live_state_notifications(rig.session, snap, true, state, publisher);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "queue Victron MQTT/VREG live-state notification");
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"request queue is full"});
  EXPECT_FALSE(rig.session.control_acquired);
  EXPECT_EQ(rig.take(), std::vector<std::string>{"ReleaseAutoControl"});
  EXPECT_FALSE(state.last_published.contains(0xE3B5));
}

TEST_F(VregNotify, ARefusedBuiltRequestEndsTheStep) {
  state.prepare_for_connection();
  rig.session.config.victron_mqtt.device_id.clear();
  auto r = queue_live_state_notifications(rig.session, snap, true, state, publisher);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsafe discovery snapshot: device identity is empty");
  EXPECT_TRUE(published.empty());
}

}  // namespace
}  // namespace corvane::victron_mqtt
