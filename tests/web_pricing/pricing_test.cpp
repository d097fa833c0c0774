// The VRM pricing endpoints over a real driver record and a real pricing
// service in a temporary data directory. The VRM peer of the busy case is a
// loopback listener that never answers; its time limit runs on the fake
// clock.
#include "web/pricing/pricing.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <exception>
#include <limits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "driver/driver_fixture.hpp"
#include "driver/runtime.hpp"
#include "modbus/io_helpers.hpp"
#include "support/ended_sign_in.hpp"
#include "support/temp_dir.hpp"
#include "vrm/client.hpp"

namespace corvane::web::pricing {
namespace {

using namespace std::chrono_literals;
using RouteFn = boost::asio::awaitable<http::Response> (*)(AppState, const http::Request&);
using vrm::VrmError;
using vrm::VrmStatus;

// The status of a service with no connection. Every member is present, with null for what is
// unknown, and several tests compare against this exact text.
constexpr std::string_view kEmptyStatus =
    R"({"connected":false,"portal_id":null,"site_id":null,"last_updated":null,"current_rate":null,"error":null})";

TEST(PricingJson, StatusMembersInOrderWithNullForAbsentAndNonFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The second case uses 18446744073709551615, the largest unsigned 64-bit number, which would
  // lose digits if it passed through a double. The NaN and infinity cases must give null, since
  // JSON has no such numbers.
  const std::vector<std::pair<VrmStatus, std::string>> cases = {
      {VrmStatus{}, std::string(kEmptyStatus)},
      {VrmStatus{true, "c0619ab1e2f3", 18446744073709551615ull, "2024-05-01T12:00:00+00:00", 0.25,
                 std::nullopt},
       R"({"connected":true,"portal_id":"c0619ab1e2f3","site_id":18446744073709551615,)"
       R"("last_updated":"2024-05-01T12:00:00+00:00","current_rate":0.25,"error":null})"},
      {VrmStatus{true, "c0619ab1e2f3", 7, std::nullopt, nan, "VRM is unavailable. Try again later."},
       R"({"connected":true,"portal_id":"c0619ab1e2f3","site_id":7,"last_updated":null,"current_rate":null,)"
       R"("error":"VRM is unavailable. Try again later."})"},
      {VrmStatus{true, "c0619ab1e2f3", 7, std::nullopt, -inf, std::nullopt},
       R"({"connected":true,"portal_id":"c0619ab1e2f3","site_id":7,"last_updated":null,"current_rate":null,)"
       R"("error":null})"},
      {VrmStatus{false, std::nullopt, std::nullopt, "2024-05-01T12:00:00.5+00:00", std::nullopt,
                 std::nullopt},
       R"({"connected":false,"portal_id":null,"site_id":null,"last_updated":"2024-05-01T12:00:00.5+00:00",)"
       R"("current_rate":null,"error":null})"},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(status_json(status), want);
}

// Pins status and text for each kind of error. Only the two kinds that the user can resolve by
// entering a Portal ID, DiscoveryFailed and InvalidPortalId, set portal_id_required; the status
// alone does not tell, as InvalidToken is a 400 as well.
TEST(PricingJson, ErrorAnswerPerKind) {
  const std::vector<std::tuple<VrmError, unsigned, std::string>> cases = {
      {VrmError::InvalidToken, 400,
       R"({"error":"Enter a valid VRM access token.","portal_id_required":false})"},
      {VrmError::Rejected, 422,
       R"({"error":"VRM rejected this token or denied access. Check the token and installation permissions.",)"
       R"("portal_id_required":false})"},
      {VrmError::Unavailable, 502,
       R"({"error":"VRM is unavailable. Try again later.","portal_id_required":false})"},
      {VrmError::UnsupportedResponse, 502,
       R"({"error":"VRM returned an unsupported response.","portal_id_required":false})"},
      {VrmError::DiscoveryFailed, 400,
       R"({"error":"Cannot discover the GX identity. Enter its VRM Portal ID from GX settings.",)"
       R"("portal_id_required":true})"},
      {VrmError::InvalidPortalId, 400,
       R"({"error":"Enter the 12-character VRM Portal ID shown in GX settings.","portal_id_required":true})"},
      {VrmError::StorageFailed, 500,
       R"({"error":"The VRM connection could not be saved. Check Corvane's data directory.",)"
       R"("portal_id_required":false})"},
      {VrmError::Busy, 409,
       R"({"error":"A VRM operation is already running. Try again shortly.","portal_id_required":false})"},
  };
  for (const auto& [error, status, body] : cases) {
    const auto res = error_response(error);
    EXPECT_EQ(res.status, status) << body;
    EXPECT_EQ(res.body, body);
    EXPECT_EQ(res.headers.get("content-type"), "application/json");
  }
}

TEST(PricingDiscovery, EndpointFollowsTheMqttSwitch) {
  // The two sources get different hosts and ports, so an answer that mixes them is noticed.
  config::Config config;
  config.victron_gx.ip = "192.0.2.7";
  config.victron_mqtt.broker_host = " gx.local ";
  config.victron_mqtt.broker_port = 1884;
  config.victron_mqtt.paired_broker = config::PairedBroker{"token/evcharger/CV", "pw", {}, 8883};

  config.victron_mqtt.enabled = true;
  auto on = discovery_endpoint(config);
  EXPECT_EQ(on.host, " gx.local ");  // as stored
  EXPECT_EQ(on.port, 1884);
  EXPECT_EQ(on.pairing, config.victron_mqtt.paired_broker);

  config.victron_mqtt.enabled = false;
  auto off = discovery_endpoint(config);
  EXPECT_EQ(off.host, "192.0.2.7");
  // With MQTT off the port is the usual 1883, not the stored 1884, which belongs to the broker
  // settings. The stored pairing is left out for the same reason.
  EXPECT_EQ(off.port, 1883);
  EXPECT_FALSE(off.pairing);
}

// A loopback port that takes connections into its backlog and never answers.
class SilentPeer {
 public:
  // The port is left at 0, so the system picks a free one and parallel runs do not collide.
  // Nothing here calls accept: the kernel completes the TCP connection from the backlog, and the
  // client then waits for a TLS answer that does not come.
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The order matters: getsockname can report the chosen port only after bind. A failed socket
    // call leaves -1, which makes bind fail and ends in the same exception.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Runs the route functions directly against the driver built by the base fixture, without router
// or login. No pricing service exists until a test calls with_service, and that absence is a case
// of its own.
class PricingTest : public driver::test::DriverTest {
 protected:
  void SetUp() override { build(); }

  // A pricing service on `base` (a base that nothing serves by default).
  void with_service(const std::string& base = "https://127.0.0.1:9/v2") {
    auto client = vrm::VrmClient::create(clock, base);
    // A failure here returns from with_service only; the test that called it carries on with no
    // service set.
    ASSERT_TRUE(client);
    service = std::make_shared<vrm::VrmPricingService>(vrm::vrm_connection_path(dir.path()),
                                                       vrm::StoredConnection{}, *client, clock, clock);
    // The routes find the service through the driver state; the fixture's own pointer lets a test
    // ask it directly.
    state()->vrm = service;
  }

  AppState app() { return AppState{.driver = built->handle, .snapshots = built->endpoints.snapshots}; }

  static http::Request request(std::string body, std::string type = "application/json") {
    http::Request req;
    // Only a request with neither body nor content type counts as a GET, so a status call passes
    // two empty strings.
    req.method = body.empty() && type.empty() ? "GET" : "POST";
    req.target = "/api/pricing/vrm";
    if (!type.empty()) req.headers.add("content-type", std::move(type));
    req.body = std::move(body);
    return req;
  }

  // The route takes its request by reference. The temporary lives until the end of this statement,
  // which is enough because run finishes the coroutine within it.
  http::Response call(RouteFn route, std::string body = "", std::string type = "application/json") {
    return run(route(app(), request(std::move(body), std::move(type))));
  }

  testing::TempDir dir;
  std::shared_ptr<vrm::VrmPricingService> service;
};

TEST_F(PricingTest, WithoutServiceAllThreeAnswer503) {
  const std::string body =
      R"({"error":"VRM pricing is unavailable. Check Corvane's data directory and restart."})";
  for (auto [route, payload] : {std::pair<RouteFn, std::string>{status, ""},
                                {connect, R"({"token":"t","portal_id":"c0619ab1e2f3"})"},
                                {disconnect, "{}"}}) {
    // The status route gets neither body nor type, the other two get JSON.
    const auto res = call(route, payload, payload.empty() ? "" : "application/json");
    EXPECT_EQ(res.status, 503u);
    EXPECT_EQ(res.body, body);
    EXPECT_EQ(res.headers.get("content-type"), "application/json");
  }
  // The body is read first.
  EXPECT_EQ(call(connect, "null").status, 422u);
  // The content type is checked before the service is looked for, so the answer is 415 and not
  // 503.
  EXPECT_EQ(call(disconnect, "{}", "text/plain").status, 415u);
}

TEST_F(PricingTest, StatusConnectRefusalsAndDisconnect) {
  with_service();
  auto res = call(status, "", "");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, kEmptyStatus);

  // A space makes the token invalid. The 400 also shows that it was refused before VRM was
  // contacted, since an unreachable VRM gives 502.
  res = call(connect, R"({"token":"a b","portal_id":"c0619ab1e2f3"})");
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(res.body, R"({"error":"Enter a valid VRM access token.","portal_id_required":false})");
  res = call(connect, R"({"token":"secret","portal_id":"12345"})");
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(
      res.body,
      R"({"error":"Enter the 12-character VRM Portal ID shown in GX settings.","portal_id_required":true})");
  // A missing member is refused while the body is read, with 422 and the name of the field, unlike
  // a token that is present but malformed.
  res = call(connect, R"({"portal_id":"c0619ab1e2f3"})");
  EXPECT_EQ(res.status, 422u);
  EXPECT_NE(res.body.find("missing field `token`"), std::string::npos) << res.body;

  // Disconnecting without a connection succeeds and still writes the emptied record, so the file
  // exists afterwards.
  res = call(disconnect, "{}");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, kEmptyStatus);
  const auto path = dir / "vrm" / "connection.json";
  // The stored form is indented by two spaces and has no newline at the end; the comparison is
  // byte for byte.
  EXPECT_EQ(testing::TempDir::read(path),
            "{\n  \"token\": \"\",\n  \"portal_id\": \"\",\n  \"site_id\": 0,\n  \"rates\": {},\n  "
            "\"last_updated\": "
            "null\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves only the permission bits. The file can hold the access token, so nobody but
  // its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PricingTest, SecondOperationWhileConnectRunsIs409) {
  SilentPeer peer;
  with_service("https://127.0.0.1:" + std::to_string(peer.port()) + "/v2");
  // Taken before the connect starts, so that a higher count later shows that the connect has set
  // its time limit.
  const auto waiting = clock->sleepers();
  // A named variable, since the coroutine refers to the request long after the statement that
  // starts it. The Portal ID in capitals gets past validation: the connect ends in 502, not 400.
  const auto first_request = request(R"({"token":"secret","portal_id":"C0619AB1E2F3"})");
  auto first = testing::start(io, connect(app(), first_request));
  // The request's limits start once its TLS context is made (on the
  // blocking pool).
  ASSERT_TRUE(testing::run_until(io, [&] { return clock->sleepers() > waiting; }));
  // If the connect had already ended, the refusals below would not be tested at all.
  ASSERT_FALSE(first->done());

  const std::string busy =
      R"({"error":"A VRM operation is already running. Try again shortly.","portal_id_required":false})";
  // The token and Portal ID are well formed, so only the running operation can be the reason for
  // the refusal.
  auto res = call(connect, R"({"token":"other","portal_id":"c0619ab1e2f3"})");
  EXPECT_EQ(res.status, 409u);
  EXPECT_EQ(res.body, busy);
  res = call(disconnect, "{}");
  EXPECT_EQ(res.status, 409u);
  EXPECT_EQ(res.body, busy);
  res = call(status, "", "");  // does not wait for the connect
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, kEmptyStatus);

  // The silent peer runs into the request limit: VRM unavailable, nothing stored.
  clock->advance(16s);
  // Moving the fake clock only makes the limit due; the loop still has to run for the connect to
  // notice it and answer.
  ASSERT_TRUE(testing::run_until(io, [&] { return first->done(); }));
  EXPECT_EQ(first->value->status, 502u);
  EXPECT_EQ(first->value->body,
            R"({"error":"VRM is unavailable. Try again later.","portal_id_required":false})");
  EXPECT_FALSE(std::filesystem::exists(dir / "vrm" / "connection.json"));
}

// Unlike pairing, a connect is not carried past its request: cancelling the
// handler ends the service call and frees the operation at once.
TEST_F(PricingTest, ConnectEndsWithItsRequest) {
  SilentPeer peer;
  with_service("https://127.0.0.1:" + std::to_string(peer.port()) + "/v2");
  // Declared before the coroutine is started and used until it has ended, because the handler is
  // bound to this signal's slot.
  boost::asio::cancellation_signal cancel;
  bool ended = false;
  const auto req = request(R"({"token":"secret","portal_id":"c0619ab1e2f3"})");
  boost::asio::co_spawn(
      io, connect(app(), req),
      boost::asio::bind_cancellation_slot(
          cancel.slot(), [&](std::exception_ptr, std::optional<http::Response>) { ended = true; }));
  // Lets the connect get under way first, so that the cancellation meets a running operation.
  testing::settle(io);
  ASSERT_FALSE(ended);
  cancel.emit(boost::asio::cancellation_type::all);
  ASSERT_TRUE(testing::run_until(io, [&] { return ended; }));
  // Had the cancelled connect kept the operation, this would be refused with 409.
  const auto res = call(disconnect, "{}");
  EXPECT_EQ(res.status, 200u) << res.body;
}

// A connect or disconnect whose sign-in ended while it waited for the driver
// lock (behind a password change, which holds it until the sessions it ends
// have ended) gets the refusal of that sign-in, decided once the lock is
// held, and the connection stays as it was.
TEST_F(PricingTest, ACommandWhoseSignInEndedMeanwhileDoesNothing) {
  with_service();
  const auto path = dir / "vrm" / "connection.json";
  for (auto [route, payload] :
       {std::pair<RouteFn, std::string>{connect, R"({"token":"t","portal_id":"c0619ab1e2f3"})"},
        {disconnect, "{}"}}) {
    auto req = request(payload);
    bool ended = false;
    // Made while ended is still false; setting it to true further down is what turns the answer
    // into a refusal.
    const http::SignInCheck check = testing::sign_in_until(ended);
    const http::LentSignIn lent(req, check);
    // Takes the driver lock first, so the route has to wait for it as it would behind a password
    // change.
    auto held = built->handle->try_lock();
    ASSERT_TRUE(held);
    std::optional<http::Response> answer;
    const AppState s = app();
    boost::asio::co_spawn(io, route(s, req), [&](std::exception_ptr, http::Response r) { answer = r; });
    // Runs the route up to its wait for the lock.
    testing::settle(io);
    // Has to come before the lock is released. The other way round, the route could take the lock
    // while the sign-in still counted and carry out the command.
    ended = true;
    held.reset();
    ASSERT_TRUE(testing::run_until(io, [&] { return answer.has_value(); }));
    EXPECT_EQ(answer->status, 401u) << answer->body;
    EXPECT_EQ(answer->body, R"({"error":"unauthorized","login":"/login.html","reason":"password_changed"})");
    // Even a disconnect with nothing connected would have written this file, so its absence shows
    // that neither command ran.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(status_json(service->status()), kEmptyStatus);
  }
}

}  // namespace
}  // namespace corvane::web::pricing
