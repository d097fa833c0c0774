// Taking a name on the link: the probe sequence, conflicts, the tie-break of
// simultaneous probes and the names tried after a conflict, on fake time.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "mdns/probe.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"

namespace corvane::mdns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeClock;

ServiceInfo station(std::uint16_t port = 1502, std::string instance = "Victron-EV-Charge-Station") {
  return *make_service_info("_victron-car-charger._tcp.local.", std::move(instance), "gx-device.local.", port,
                            {{"fw-version", "corvane"}, {"productid", "0xC025"}});
}

// A response from the other host, carrying its records of the service.
Message response_of(const ServiceInfo& s) {
  Message m;
  m.flags = 0x8400;
  m.answers = unique_records(s);
  return m;
}

Message probe_of(const ServiceInfo& s) {
  Message m;
  m.questions.push_back({s.full_name(), kTypeAny, kClassIn, false});
  m.authorities = unique_records(s);
  return m;
}

class ClaimTest : public ::testing::Test {
 protected:
  struct Sent {
    std::chrono::milliseconds at;
    enum { Probe, Announcement } kind;
    std::string name;
  };

  void start(ServiceInfo info) {
    t0 = clock->now_monotonic();
    NameClaim::Hooks hooks;
    hooks.send = [this](const Message& m) {
      ASSERT_EQ(m.questions.size(), 1u);
      EXPECT_EQ(m.questions[0].type, kTypeAny);
      EXPECT_FALSE(m.is_response());
      // The proposed records go in the Authority section.
      ASSERT_EQ(m.authorities.size(), 2u);
      EXPECT_EQ(m.authorities[0].name, m.questions[0].name);
      sent.push_back({now(), Sent::Probe, m.questions[0].name});
    };
    hooks.announce = [this](const ServiceInfo& s) { sent.push_back({now(), Sent::Announcement, s.full_name()}); };
    hooks.renamed = [this](const ServiceInfo& before, const ServiceInfo& after, const std::string& holder) {
      renames.push_back(before.instance + " -> " + after.instance + " held by " + holder);
    };
    claim = std::make_shared<NameClaim>(std::move(info), clock, std::move(hooks));
    asio::co_spawn(ctx, claim->run(), asio::detached);
    testing::drain(ctx);
  }

  std::chrono::milliseconds now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now_monotonic() - t0);
  }

  // Moves fake time a millisecond at a time, so that each send is seen at
  // the instant it is due.
  void advance(std::chrono::milliseconds d) {
    for (auto i = 0ms; i < d; i += 1ms) {
      clock->advance(1ms);
      testing::drain(ctx);
    }
  }

  // Gives the first send not yet looked at, running until there is one. A
  // random wait of nothing sends at once, without time moving.
  Sent next() {
    for (int i = 0; i < 10000 && sent.size() <= taken; ++i) advance(1ms);
    EXPECT_GT(sent.size(), taken) << "nothing sent";
    return sent.size() > taken ? sent[taken++] : Sent{};
  }

  void expect_clean_claim(const std::string& name, std::chrono::milliseconds first) {
    for (int i = 1; i < 3; ++i) {
      const auto p = next();
      EXPECT_EQ(p.kind, Sent::Probe);
      EXPECT_EQ(p.name, name);
      EXPECT_EQ(p.at - first, i * 250ms);
    }
    const auto a = next();
    EXPECT_EQ(a.kind, Sent::Announcement);
    EXPECT_EQ(a.name, name);
    EXPECT_EQ(a.at - first, 750ms);
    EXPECT_TRUE(claim->announced());
    const auto b = next();
    EXPECT_EQ(b.kind, Sent::Announcement);
    EXPECT_EQ(b.at - a.at, 1000ms);
  }

  asio::io_context ctx;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ports::MonoTime t0;
  std::vector<Sent> sent;
  std::size_t taken = 0;  // how many of `sent` next() has given
  std::vector<std::string> renames;
  std::shared_ptr<NameClaim> claim;
};

const std::string kOwn = "Victron-EV-Charge-Station._victron-car-charger._tcp.local.";
const std::string kSecond = "Victron-EV-Charge-Station (2)._victron-car-charger._tcp.local.";

TEST_F(ClaimTest, ThreeProbesAQuarterSecondApartThenTwoAnnouncements) {
  start(station());
  const auto first = next();
  EXPECT_EQ(first.kind, Sent::Probe);
  EXPECT_LE(first.at, 250ms);  // after a short random wait
  EXPECT_FALSE(claim->announced());
  // Our own probe and our own announcement coming back are no conflict.
  claim->receive(probe_of(station()), "127.0.0.1");
  claim->receive(response_of(station()), "127.0.0.1");
  expect_clean_claim(kOwn, first.at);
  advance(10s);
  EXPECT_EQ(sent.size(), 5u);
  EXPECT_TRUE(renames.empty());
}

TEST_F(ClaimTest, ANameHeldElsewhereGivesTheNextName) {
  start(station());
  next();
  // The holder answers the probe: same name, another port.
  claim->receive(response_of(station(502)), "10.0.0.9");
  const auto p = next();
  EXPECT_EQ(p.kind, Sent::Probe);
  EXPECT_EQ(p.name, kSecond);
  EXPECT_EQ(renames, std::vector<std::string>{
                         "Victron-EV-Charge-Station -> Victron-EV-Charge-Station (2) held by 10.0.0.9"});
  // The old name's data no longer matters.
  claim->receive(response_of(station(502)), "10.0.0.9");
  expect_clean_claim(kSecond, p.at);
  EXPECT_EQ(claim->registered_name(), kOwn);
}

TEST_F(ClaimTest, LosingASimultaneousProbeDefersASecondAndProbesAgain) {
  start(station(1502));
  const auto first = next();
  // Another host probes for the same name at once; its data sorts later
  // (a higher port), so it wins.
  claim->receive(probe_of(station(1503)), "10.0.0.9");
  const auto again = next();
  EXPECT_EQ(again.kind, Sent::Probe);
  EXPECT_EQ(again.name, kOwn);
  EXPECT_GE(again.at - first.at, 1250ms);  // the probe's wait, a second, then the random wait
  EXPECT_LE(again.at - first.at, 1500ms);
  // The winner announces: now the name is taken.
  claim->receive(response_of(station(1503)), "10.0.0.9");
  const auto renamed = next();
  EXPECT_EQ(renamed.name, kSecond);
  expect_clean_claim(kSecond, renamed.at);
}

TEST_F(ClaimTest, WinningASimultaneousProbeKeepsTheName) {
  start(station(1503));
  const auto first = next();
  claim->receive(probe_of(station(1502)), "10.0.0.9");
  expect_clean_claim(kOwn, first.at);
}

TEST_F(ClaimTest, AConflictAfterTheAnnouncementProbesAgain) {
  start(station());
  const auto first = next();
  expect_clean_claim(kOwn, first.at);
  // An announcement of the same name elsewhere: probe again, and move on
  // only if the other host defends it.
  claim->receive(response_of(station(502)), "10.0.0.9");
  EXPECT_FALSE(claim->announced());
  const auto p = next();
  EXPECT_EQ(p.name, kOwn);
  claim->receive(response_of(station(502)), "10.0.0.9");
  const auto renamed = next();
  EXPECT_EQ(renamed.name, kSecond);
  // A one-off that nobody defends leaves the name as it is.
  expect_clean_claim(kSecond, renamed.at);
  claim->receive(response_of(station(502, "Victron-EV-Charge-Station (2)")), "10.0.0.8");
  const auto q = next();
  expect_clean_claim(kSecond, q.at);
  EXPECT_EQ(renames.size(), 1u);
}

TEST_F(ClaimTest, AStoppedClaimSendsNothingMore) {
  start(station());
  next();
  claim->stop();
  advance(5s);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_FALSE(claim->announced());
}

TEST_F(ClaimTest, EndlessConflictsSlowDown) {
  start(station());
  auto last = next();
  for (int i = 1; i < NameClaim::kConflictsBeforeSlowDown; ++i) {
    claim->receive(response_of(station(1, claim->info().instance)), "10.0.0.9");
    const auto p = next();
    EXPECT_LE(p.at - last.at, 500ms) << i;
    last = p;
  }
  claim->receive(response_of(station(1, claim->info().instance)), "10.0.0.9");
  const auto slow = next();
  EXPECT_GE(slow.at - last.at, 5000ms);
  EXPECT_EQ(slow.name, "Victron-EV-Charge-Station (16)._victron-car-charger._tcp.local.");
}

TEST(ProbeRecords, ConflictsAreOtherDataUnderTheSameName) {
  const auto own = station();
  auto srv = unique_records(own)[0];
  auto txt = unique_records(own)[1];
  struct Case {
    const char* what;
    Record record;
    bool conflict;
  };
  auto other_port = srv;
  other_port.port = 502;
  auto other_host = srv;
  other_host.target = "other.local.";
  auto same_host_case = srv;
  same_host_case.target = "GX-Device.local.";
  auto other_txt = txt;
  other_txt.txt = {"fw-version=2.1"};
  auto goodbye = other_port;
  goodbye.ttl = 0;
  auto other_name = other_port;
  other_name.name = kSecond;
  auto address = srv;
  address.type = kTypeA;
  const Case cases[] = {
      {"own SRV", srv, false},           {"own TXT", txt, false},
      {"other port", other_port, true},  {"other host", other_host, true},
      {"host in other case", same_host_case, false},
      {"other TXT", other_txt, true},    {"goodbye", goodbye, false},
      {"other name", other_name, false}, {"an address record", address, false},
  };
  for (const auto& c : cases) EXPECT_EQ(conflicts_with(c.record, own), c.conflict) << c.what;
}

TEST(ProbeRecords, TieBreakOrdersByClassTypeThenData) {
  const auto a = unique_records(station(1502));
  const auto b = unique_records(station(1503));
  EXPECT_EQ(compare_probes(a, a), std::strong_ordering::equal);
  EXPECT_EQ(compare_probes(a, b), std::strong_ordering::less);
  EXPECT_EQ(compare_probes(b, a), std::strong_ordering::greater);
  // The order within the section does not matter.
  EXPECT_EQ(compare_probes({a[1], a[0]}, a), std::strong_ordering::equal);
  // Types are compared before data: a TXT (16) sorts before an SRV (33),
  // whatever the data.
  EXPECT_EQ(compare_probes({a[1]}, {b[0]}), std::strong_ordering::less);
  // Equal up to the end of the shorter set: the longer one wins.
  EXPECT_EQ(compare_probes({a[1]}, a), std::strong_ordering::less);
}

TEST(ProbeRecords, NextInstanceNames) {
  const std::string long_base(60, 'x');
  const std::string utf8_base = std::string(58, 'x') + "\xC3\xA9";  // é at bytes 58-59
  const std::pair<std::string, std::string> cases[] = {
      {"Victron-EV-Charge-Station", "Victron-EV-Charge-Station (2)"},
      {"Victron-EV-Charge-Station (2)", "Victron-EV-Charge-Station (3)"},
      {"Station (9)", "Station (10)"},
      {"Station ()", "Station () (2)"},
      {"Station (x)", "Station (x) (2)"},
      {long_base, std::string(59, 'x') + " (2)"},
      {utf8_base, std::string(58, 'x') + " (2)"},
  };
  for (const auto& [from, to] : cases) {
    EXPECT_EQ(next_instance_name(from), to) << from;
    EXPECT_LE(next_instance_name(from).size(), 63u);
  }
}

}  // namespace
}  // namespace corvane::mdns
