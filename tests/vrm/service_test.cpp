// The VRM pricing service against the VRM portal simulator on the fake
// clock: connect, disconnect, the refresh task and the connection file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

#include "vrm/service.hpp"
#include "vrm_fixture.hpp"

namespace corvane::vrm {
namespace {

using namespace std::chrono_literals;
using test::at;
using test::utc;

// The simulator's price of a slot (offset 0).
double sim_price(std::int64_t slot) {
  // The slot's quarter-hour of the UTC day, 0 to 95, adds a thousandth each to 0.2: noon is number
  // 48, so its price is 0.248. Rounding to six decimals removes the residue of the addition, so
  // prices can be compared exactly.
  return std::round((0.2 + static_cast<double>((slot / 900) % 96) / 1000) * 1e6) / 1e6;
}

std::string outcome(const VrmResult<VrmStatus>& r) {
  return r ? std::string("ok") : to_string(r.error());
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  // A failed stat gives 0, so a missing file cannot pass for one with mode 0600. The mask drops
  // the file type and keeps the permission bits.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Makes a discovery that gives a fixed answer and counts its runs. The captures live in the lambda
// object and not in the coroutine, so that object must outlive the awaitable it returns; the
// counter must outlive both.
PortalIdDiscovery discovery(VrmResult<std::string> answer, int* calls = nullptr) {
  return [answer, calls]() -> boost::asio::awaitable<VrmResult<std::string>> {
    if (calls) ++*calls;
    co_return answer;
  };
}

// Members are built in the order written: the path needs the directory, and the first service
// needs the path, the simulator and the loop. That service starts with an empty connection.
struct ServiceTest : ::testing::Test {
  test::VrmSim sim;
  test::Loop loop;
  corvane::testing::TempDir dir;
  std::filesystem::path path = vrm_connection_path(dir.path());
  std::shared_ptr<VrmPricingService> service = make(StoredConnection{});

  // Builds a service around a given connection without reading or writing a file, so a test can
  // replace the fixture's service with one that is already connected.
  std::shared_ptr<VrmPricingService> make(StoredConnection stored) {
    auto client = *VrmClient::create(loop.clock, sim.base(), test::test_trust());
    return std::make_shared<VrmPricingService>(path, std::move(stored), std::move(client), loop.clock,
                                               loop.clock);
  }
  VrmResult<VrmStatus> connect(std::string token = test::kToken,
                               std::optional<std::string> portal = std::string(test::kPortalId),
                               PortalIdDiscovery discover = nullptr) {
    return loop.run(service->connect(std::move(token), std::move(portal), std::move(discover)));
  }
  // Counts only the price fetches, so lookups made by a connect do not blur the number of
  // refreshes.
  std::size_t stats_requests() {
    std::size_t n = 0;
    for (const auto& r : sim.requests()) n += r["path"].get<std::string>().ends_with("/stats");
    return n;
  }
  // The first refresh cycle of a service made by connected_at_noon is done
  // (the client's own time limits wait on the clock too, so the sleepers do
  // not tell).
  bool refreshed() { return service->status().last_updated == "2024-05-01T12:00:00+00:00"; }
  // The stored time is 15 minutes before the fake clock's noon, so a completed refresh is visible
  // as a change of last_updated.
  StoredConnection connected_at_noon(RateMap rates) {
    return StoredConnection{test::kToken, test::kPortalId, test::kSiteId, std::move(rates),
                            "2024-05-01T11:45:00+00:00"};
  }
};

TEST_F(ServiceTest, ConnectStoresTheConnectionAndAnswersItsStatus) {
  // Blanks around both inputs are trimmed and the portal id is put in lower case. The trimmed
  // forms are what gets sent, stored and reported.
  auto r = connect("  vrm-test-token\t", " C0619AB1B2C3 ");
  ASSERT_TRUE(r) << outcome(r);
  const std::int64_t noon = at(2024, 5, 1, 12);
  EXPECT_EQ(*r, (VrmStatus{true, "c0619ab1b2c3", test::kSiteId, "2024-05-01T12:00:00+00:00", sim_price(noon),
                           std::nullopt}));
  EXPECT_EQ(service->status(), *r);
  EXPECT_EQ(sim.requests().front()["authorization"], "Token vrm-test-token");

  // Reads the file back, so the checks below cover what a restart would find and not just the
  // service's memory.
  auto stored = load_vrm_connection(path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->token, "vrm-test-token");
  EXPECT_EQ(stored->rates.size(), 384u);
  EXPECT_EQ(service->rates().rates, stored->rates);
  EXPECT_TRUE(service->rates_connected());
  // The file holds the token, so only its owner may read it or enter its directory.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
}

// While one connect is held open by a slow answer, the others must be turned away at once instead
// of queueing. The held connect has to finish normally afterwards.
TEST_F(ServiceTest, OneOperationAtATime) {
  sim.command("delay /users/me 0.3 1");
  auto first = loop.start(service->connect(test::kToken, test::kPortalId, nullptr));
  // Waiting for the request to arrive makes sure that the first connect is under way before the
  // others try.
  ASSERT_TRUE(loop.run_until([&] { return sim.requests().size() == 1; }));
  // A second connect and a disconnect fail at once; the refresh skips its cycle.
  EXPECT_EQ(outcome(connect()), to_string(VrmError::Busy));
  auto busy = loop.run(service->disconnect());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), VrmError::Busy);
  // The held connect waits for the delayed answer on its own time limit;
  // the skipped refresh cycle adds its 900 s wait.
  const auto waiting = loop.clock->sleepers();
  auto refresh = loop.start(run_vrm_refresh(service, loop.clock));
  // A new sleeper shows that the refresh has reached its wait, so its cycle is over while the
  // connect still holds the operation.
  ASSERT_TRUE(loop.run_until([&] { return loop.clock->sleepers() > waiting; }));
  EXPECT_TRUE(loop.finish(first));
  EXPECT_EQ(stats_requests(), 1u);  // the connect's own fetch only
}

// A token may have up to 4096 visible ASCII characters after trimming, with no blank inside. A
// portal id needs exactly 12 hexadecimal digits, so the rows are too short, hold a "g", or have
// 13. These checks come before any request is sent.
TEST_F(ServiceTest, TokenAndPortalIdChecks) {
  struct Case {
    std::string token;
    std::optional<std::string> portal;
    std::string expected;
  };
  const Case cases[] = {
      {std::string(4097, 'a'), test::kPortalId, to_string(VrmError::InvalidToken)},
      {"vrm test", test::kPortalId, to_string(VrmError::InvalidToken)},
      {"   ", test::kPortalId, to_string(VrmError::InvalidToken)},
      {"", test::kPortalId, to_string(VrmError::InvalidToken)},
      {"tök", test::kPortalId, to_string(VrmError::InvalidToken)},
      {test::kToken, "12345", to_string(VrmError::InvalidPortalId)},
      {test::kToken, "c0619ab1b2cg", to_string(VrmError::InvalidPortalId)},
      {test::kToken, "c0619ab1b2c3d", to_string(VrmError::InvalidPortalId)},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(connect(c.token, c.portal)), c.expected) << c.token;
  EXPECT_TRUE(sim.requests().empty());
  // 4,096 visible characters pass the check and go to VRM, which refuses them.
  EXPECT_EQ(outcome(connect(std::string(4096, 'a'))), to_string(VrmError::Rejected));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A missing portal id and one of blanks only both lead to discovery. It runs before the first VRM
// request, so its failure is returned as it is and nothing reaches the simulator.
TEST_F(ServiceTest, BlankPortalIdIsDiscovered) {
  int calls = 0;
  EXPECT_EQ(outcome(connect(test::kToken, std::nullopt, discovery(Err(VrmError::DiscoveryFailed), &calls))),
            to_string(VrmError::DiscoveryFailed));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sim.requests().empty());
  auto r = connect(test::kToken, "   ", discovery(std::string(test::kPortalId), &calls));
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(r->portal_id, test::kPortalId);
}

// An outage of the prices does not undo a connect whose lookups succeeded. The connection is
// stored with no rates, and the status carries the error until a refresh succeeds.
TEST_F(ServiceTest, PriceOutageOnConnectConnectsWithTheErrorUntilTheNextRefresh) {
  sim.command("answer /stats 503 1 {}");
  auto r = connect();
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(*r, (VrmStatus{true, test::kPortalId, test::kSiteId, std::nullopt, std::nullopt,
                           "VRM is unavailable. Try again later."}));
  EXPECT_TRUE(load_vrm_connection(path)->rates.empty());

  // The clock is not advanced, so the first refresh cycle runs at once and does not begin with the
  // 900 s wait.
  auto refresh = loop.start(run_vrm_refresh(service, loop.clock));
  ASSERT_TRUE(loop.run_until([&] { return !service->status().error.has_value(); }));
  EXPECT_TRUE(service->status().current_rate.has_value());
  EXPECT_EQ(service->status().last_updated, "2024-05-01T12:00:00+00:00");
}

// Unlike the 503 above, a 401 on the prices means that the token is not accepted, so the connect
// fails and leaves neither a file nor a connection.
TEST_F(ServiceTest, RejectedPricesOnConnectStoreNothing) {
  sim.command("answer /stats 401 1 {}");
  EXPECT_EQ(outcome(connect()), to_string(VrmError::Rejected));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(service->status().connected);
}

TEST_F(ServiceTest, CurrentRateIsTheExactSlot) {
  const std::int64_t ten = at(2024, 5, 1, 10);
  service = make(connected_at_noon({{ten - 900, 1.0}, {ten + 900, 3.0}}));
  // Seven and a half minutes into the 10:00 slot, which is the one missing from the map. Neither
  // neighbour may stand in for it.
  loop.clock->set_utc(utc(ten + 450));
  EXPECT_EQ(service->status().current_rate, std::nullopt);
  service = make(connected_at_noon({{ten - 900, 1.0}, {ten, 2.0}, {ten + 900, 3.0}}));
  EXPECT_EQ(service->status().current_rate, 2.0);
  EXPECT_EQ(service->slot_rate(ten + 900), 3.0);
  // Before 1970 the slot is floored too.
  service = make(connected_at_noon({{-900, 4.0}}));
  // Second -1 belongs to the slot at -900; truncating towards zero would look up slot 0 and find
  // nothing.
  loop.clock->set_utc(utc(-1));
  EXPECT_EQ(service->status().current_rate, 4.0);
  // Not connected: no rate, but the time of the last fetch stays.
  auto off = connected_at_noon({{-900, 4.0}});
  // An empty token is what makes the connection count as absent: the portal id and the site id are
  // still stored here, but the status leaves them out.
  off.token.clear();
  service = make(off);
  EXPECT_EQ(service->status(), (VrmStatus{false, std::nullopt, std::nullopt, "2024-05-01T11:45:00+00:00",
                                          std::nullopt, std::nullopt}));
}

// A refresh lays the fetched window over the stored rates and then drops what is too old or too
// far ahead. 2,678,400 s is 31 days and 259,200 s is 3 days. Slots exactly on either limit stay,
// and those 900 s beyond go.
TEST_F(ServiceTest, RefreshMergesPrunesAndKeepsRatesWhenRejected) {
  const std::int64_t t = at(2024, 5, 1, 12);
  const std::int64_t overwritten = at(2024, 5, 1, 10);
  service = make(connected_at_noon({{t - 2'678'400 - 900, 9.0},
                                    {t - 2'678'400, 8.0},
                                    {overwritten, 7.0},
                                    {t + 259'200, 6.0},
                                    {t + 259'200 + 900, 5.0}}));
  auto refresh = loop.start(run_vrm_refresh(service, loop.clock));
  ASSERT_TRUE(loop.run_until([&] { return refreshed(); }));
  auto rates = service->rates().rates;
  // The 384 fetched slots plus the two kept on the limits. The slot at 10:00 lies inside the
  // window, so it is replaced and not counted again.
  EXPECT_EQ(rates.size(), 384u + 2);
  EXPECT_FALSE(rates.contains(t - 2'678'400 - 900));
  EXPECT_EQ(rates[t - 2'678'400], 8.0);
  EXPECT_EQ(rates[overwritten], sim_price(overwritten));
  EXPECT_EQ(rates[t + 259'200], 6.0);
  EXPECT_FALSE(rates.contains(t + 259'200 + 900));
  EXPECT_EQ(load_vrm_connection(path)->rates, rates);

  // The token is revoked: the next cycle keeps the connection and its rates.
  sim.command("answer /stats 401 1 {}");
  // The refresh sleeps 900 s between cycles, so this step wakes it to meet the 401.
  loop.clock->advance(900s);
  ASSERT_TRUE(loop.run_until([&] { return service->status().error.has_value(); }));
  const auto status = service->status();
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.error, to_string(VrmError::Rejected));
  // Still the time of the last successful fetch, although the clock is now at 12:15.
  EXPECT_EQ(status.last_updated, "2024-05-01T12:00:00+00:00");
  EXPECT_EQ(service->rates().rates, rates);
}

// The refresh task must not keep the service alive across its wait. Once the test drops its
// pointer, the next wake-up finds no service and the task ends. The single request is the one from
// the first cycle.
TEST_F(ServiceTest, RefreshEndsWithTheServiceWithoutARequest) {
  service = make(connected_at_noon({}));
  auto refresh = loop.start(run_vrm_refresh(service, loop.clock));
  ASSERT_TRUE(loop.run_until([&] { return refreshed(); }));
  service.reset();
  loop.clock->advance(900s);
  ASSERT_TRUE(loop.run_until([&] { return refresh.is_finished(); }));
  EXPECT_EQ(sim.requests().size(), 1u);
}

// Disconnecting overwrites the file with empty values and does not delete it. The text is compared
// exactly, down to the missing final line break.
TEST_F(ServiceTest, DisconnectWritesTheEmptyConnection) {
  ASSERT_TRUE(connect());
  ASSERT_TRUE(loop.run(service->disconnect()));
  EXPECT_EQ(corvane::testing::TempDir::read(path),
            "{\n  \"token\": \"\",\n  \"portal_id\": \"\",\n  \"site_id\": 0,\n  \"rates\": {},\n"
            "  \"last_updated\": null\n}");
  EXPECT_EQ(service->status(), VrmStatus{});
  EXPECT_EQ(*load_vrm_connection(path), StoredConnection{});

  // A file that cannot be written: nothing changes.
  ASSERT_TRUE(connect());
  const auto before = service->status();
  // Puts a plain file where the directory was, so writing the connection below it has to fail.
  // Neither the failed disconnect nor the failed connect may change the status in memory.
  std::filesystem::remove_all(path.parent_path());
  dir.write("vrm", "not a directory");
  auto failed = loop.run(service->disconnect());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), VrmError::StorageFailed);
  EXPECT_EQ(outcome(connect()), to_string(VrmError::StorageFailed));
  EXPECT_EQ(service->status(), before);
}

// Slots are JSON keys and therefore text, but they are written in numeric order: sorted as text,
// "1800" would come before "900". Prices keep a form that reads back to the same number, such as
// 16.0 and 1e-7.
TEST(VrmConnectionFile, TextKeepsNumericSlotOrderAndRoundTrips) {
  StoredConnection c{"t0k3n",
                     "c0619ab1b2c3",
                     7,
                     {{-900, 0.1}, {900, 0.25}, {1800, 16.0}, {2700, 1e-7}},
                     "2024-05-01T12:00:00.500+00:00"};
  const auto text = vrm_connection_text(c);
  EXPECT_EQ(
      text,
      "{\n  \"token\": \"t0k3n\",\n  \"portal_id\": \"c0619ab1b2c3\",\n  \"site_id\": 7,\n  \"rates\": {\n"
      "    \"-900\": 0.1,\n    \"900\": 0.25,\n    \"1800\": 16.0,\n    \"2700\": 1e-7\n  },\n"
      "  \"last_updated\": \"2024-05-01T12:00:00.500+00:00\"\n}");
  EXPECT_EQ(*parse_vrm_connection(text), c);
  // The fraction has three digits for whole milliseconds and six when microseconds are needed; a
  // whole second, as in the statuses above, has none.
  EXPECT_EQ(vrm_timestamp(utc(at(2024, 5, 1, 12)) + 500ms), "2024-05-01T12:00:00.500+00:00");
  EXPECT_EQ(vrm_timestamp(utc(at(2024, 5, 1, 12)) + 1us), "2024-05-01T12:00:00.000001+00:00");
}

// Duplicate keys are refused, both at the top level and among the rates, so no value can silently
// replace another. Unknown keys are ignored, and last_updated may be absent, null or any text. The
// site id must be a non-negative integer, which rules out 1.0, and only blanks may follow the
// closing brace.
TEST(VrmConnectionFile, StrictReader) {
  // Left without braces so that rows can append members, including a second "token".
  const std::string base = R"("token": "t", "portal_id": "p", "site_id": 3)";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{" + base + R"(, "rates": {"900": 1, "-900": 0.5}})", true},
      {"{" + base + R"(, "rates": {}, "last_updated": null, "extra": [1, {"a": 2}]})", true},
      {"{" + base + R"(, "rates": {}, "last_updated": "x"} )", true},
      {"{" + base + R"(, "rates": {}, "token": "u"})", false},
      {"{" + base + R"(, "rates": {"900": 1, "900": 2}})", false},
      {"{" + base + R"(, "rates": {}, "last_updated": null, "last_updated": null})", false},
      {R"({"token": "t", "portal_id": "p", "rates": {}})", false},
      {R"({"token": "t", "portal_id": "p", "site_id": -1, "rates": {}})", false},
      {R"({"token": "t", "portal_id": "p", "site_id": 1.0, "rates": {}})", false},
      {R"({"token": 5, "portal_id": "p", "site_id": 1, "rates": {}})", false},
      {"{" + base + R"(, "rates": {"abc": 1}})", false},
      {"{" + base + R"(, "rates": {"900": "1"}})", false},
      {"{" + base + R"(, "rates": {"900": null}})", false},
      {"{" + base + R"(, "rates": []})", false},
      {"{" + base + R"(, "rates": {}, "last_updated": 5})", false},
      {"{" + base + R"(, "rates": {}} x)", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_vrm_connection(c.text).has_value(), c.ok) << c.text;
}

// A missing file means not connected, but an unreadable one is an error, so damage is not mistaken
// for a fresh start.
TEST(VrmConnectionFile, LoadRestrictsTheModeAndTakesAMissingFileAsEmpty) {
  corvane::testing::TempDir dir;
  const auto path = vrm_connection_path(dir.path());
  EXPECT_EQ(*load_vrm_connection(path), StoredConnection{});
  // Written by hand so that the mode can be loosened to 0644; loading must both read the token and
  // tighten the mode to 0600.
  dir.write("vrm/connection.json", vrm_connection_text(StoredConnection{"t", "c0619ab1b2c3", 1, {}, {}}));
  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(load_vrm_connection(path)->token, "t");
  EXPECT_EQ(mode_of(path), 0600u);
  dir.write("vrm/connection.json", "{");
  EXPECT_EQ(load_vrm_connection(path).error(), VrmError::StorageFailed);
  std::filesystem::remove(path);
  // Something exists at the path but is no regular file, so it must fail and not count as missing.
  std::filesystem::create_directory(path);
  EXPECT_FALSE(load_vrm_connection(path));
}

}  // namespace
}  // namespace corvane::vrm
