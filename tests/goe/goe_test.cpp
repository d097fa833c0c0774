// The go-e adapter against a loopback charger that answers from a table.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "charger_adapters/goe_http/adapter.hpp"
#include "charger_adapters/goe_http/decode.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/log_recorder.hpp"

namespace corvane::charger_adapters::goe {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// A go-e charger on loopback: "/api/status" answers `status`, "/api/set"
// answers `set_answer` (or {key: true}); every request target is kept.
class FakeGoe {
 public:
  // Port 0 lets the system pick a free port, so tests can run side by side; origin() then reads
  // the real one back. The accept loop is only queued here and makes progress while the test runs
  // ctx.
  explicit FakeGoe(asio::io_context& ctx) : acceptor_(ctx, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ctx, accept(), asio::detached);
  }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()); }

  // Serialised anew for each status request, so a test can change it between two calls of the
  // adapter.
  json status = json::object();
  int status_code = 200;  // of the "/api/status" answer
  int set_code = 200;     // of the "/api/set" answers
  // Once set it answers every later write whatever its key, so a test that wants plain acceptance
  // again must reset it.
  std::optional<std::string> set_answer;
  std::vector<std::string> targets;

 private:
  // Serves one connection at a time and one request on each: the socket is local to the loop body,
  // so it closes after the answer. Errors come back as values through as_tuple, so a client that
  // hangs up doesn't end the loop; only a failed accept does.
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::streambuf buf;
      auto [rec, n] =
          co_await asio::async_read_until(sock, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
      if (rec) continue;
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      // Skips the four characters of "GET " and stops at the next space. "GET /api/set?amp=16
      // HTTP/1.1" has that space at 19, which gives the 15 characters "/api/set?amp=16".
      const auto target = head.substr(4, head.find(' ', 4) - 4);
      targets.push_back(target);
      std::string body;
      if (target.starts_with("/api/status")) {
        body = status.dump();
      } else if (set_answer) {
        body = *set_answer;
      } else {
        // Builds the charger's acceptance from the key in the query: "/api/set?amp=16" leaves
        // "amp=16", and the answer is {"amp":true}.
        const auto q = target.substr(target.find('?') + 1);
        body = json{{q.substr(0, q.find('=')), true}}.dump();
      }
      // The two codes are separate so that a test can fail writes while the status still answers,
      // or the reverse.
      const int code = target.starts_with("/api/status") ? status_code : set_code;
      const auto out = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n\r\n{}", code, body.size(), body);
      co_await asio::async_write(sock, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    }
  }
  tcp::acceptor acceptor_;
};

// The member order matters: peer needs ctx, and goe takes its address from peer.origin(), so the
// acceptor must already be bound when goe is built.
struct GoeTest : ::testing::Test {
  asio::io_context ctx;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  FakeGoe peer{ctx};
  std::shared_ptr<ports::RevisionCounter> revision = std::make_shared<ports::RevisionCounter>(1);
  GoeCharger goe{GoeConfig{peer.origin(), 3s, 15s, {}}, clock, clock};

  // A fresh permit for each write, with no deadline given, so it isn't time that stops the writes
  // made with it.
  ports::PreparedWrite permit() { return ports::PreparedWrite::bind(clock, revision); }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return testing::run_sync(ctx, std::move(aw));
  }
};

// A complete answer. In nrg, elements 0 to 2 are the voltages, 4 to 6 the currents, 7 to 9 the
// phase powers and 11 the total power; the values differ so that a shifted index would show up in
// the test.
json full_status() {
  return json::parse(R"({"car":2,"err":0,"nrg":[230,231,232,0,10,11,12,2300,2400,2500,0,7200,0,0,0,0],
    "eto":123456,"amp":16,"acu":16,"frc":2,"alw":true,"pnp":3,"psm":2,"fwv":"56.8","sse":"012345",
    "modelStatus":2})");
}

TEST_F(GoeTest, StatusRequestUsesTheFilterAndDecodes) {
  peer.status = full_status();
  auto t = run(goe.read_telemetry());
  ASSERT_EQ(peer.targets.size(), 1u);
  // The keys are one filter value, so their commas travel percent-encoded as %2C. The order is
  // part of the expectation: adding a key to the adapter's filter means changing this string too.
  EXPECT_EQ(
      peer.targets[0],
      "/api/"
      "status?filter=car%2Cerr%2Cnrg%2Ceto%2Camp%2Cacu%2Cfrc%2Calw%2Cpnp%2Cpsm%2Cfwv%2Csse%2CmodelStatus");
  EXPECT_EQ(t.voltages_v, (std::array<double, 3>{230, 231, 232}));
  EXPECT_EQ(t.currents_a, (std::array<double, 3>{10, 11, 12}));
  EXPECT_EQ(t.phase_powers_w, (std::array<double, 3>{2300, 2400, 2500}));
  EXPECT_EQ(t.power_w, 7200);
  // eto counts watt-hours: 123456 / 1000 = 123.456 kWh.
  EXPECT_DOUBLE_EQ(t.energy_kwh, 123.456);
  EXPECT_EQ(t.status_code, 2u);
  EXPECT_EQ(t.status_raw, "2");
  EXPECT_TRUE(t.awaiting_rfid);
  // psm 2 stands for three phases and pnp is 3 as well, so both sources agree here; the decoding
  // table covers the cases where they don't.
  EXPECT_EQ(t.active_phases, 3);
  EXPECT_TRUE(t.per_phase_complete);
  EXPECT_EQ(t.setpoint_diagnostics.requested_current_a, 16.0);
  EXPECT_EQ(t.setpoint_diagnostics.charging_allowed, true);
  EXPECT_TRUE(t.active_faults.empty());
  EXPECT_EQ(goe.link_healthy(), ports::LinkHealth::Healthy);
  // Firmware and serial were kept from the status answer above, which is why the request count
  // stays at one.
  auto id = run(goe.read_identity());
  EXPECT_EQ(id.model, "go-e Charger");
  EXPECT_EQ(id.firmware, "56.8");
  EXPECT_EQ(id.serial, "012345");
  EXPECT_EQ(peer.targets.size(), 1u);  // identity costs no request
}

// Decoding, one answer per row: what reaches the telemetry.
TEST(GoeDecode, Table) {
  // An arbitrary time handed to decode_status. A group whose validity equals it was read from this
  // answer; a group left unstamped was missing or unusable.
  const auto stamp = ports::MonoTime{} + 100s;
  struct Row {
    const char* name;
    const char* answer;
    std::function<void(const GoeStatus&)> check;
  };
  using G = ports::TelemetryGroup;
  auto stamped = [&](const GoeStatus& s, G g) { return s.telemetry.validity_of(g) == stamp; };
  const Row rows[] = {
      {"nrg with 15 elements gives nothing", R"({"nrg":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})",
       [&](const GoeStatus& s) {
         // An array of the wrong length is dropped whole, even though its first elements would be
         // readable, because the meaning of each position is no longer certain.
         EXPECT_FALSE(stamped(s, G::Voltages) || stamped(s, G::Currents) || stamped(s, G::Powers) ||
                      stamped(s, G::PhasePowers));
       }},
      {"nrg with 17 elements gives nothing", R"({"nrg":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]})",
       [&](const GoeStatus& s) { EXPECT_FALSE(stamped(s, G::Voltages) || stamped(s, G::Powers)); }},
      {"a negative element drops its triple only", R"({"nrg":[230,230,230,0,1,-1,1,5,5,5,0,15,0,0,0,0]})",
       [&](const GoeStatus& s) {
         // The -1 is element 5, inside the currents' triple 4 to 6. Voltages and phase powers keep
         // their stamps, but per_phase_complete goes false because one triple is missing.
         EXPECT_TRUE(stamped(s, G::Voltages));
         EXPECT_FALSE(stamped(s, G::Currents));
         EXPECT_TRUE(stamped(s, G::PhasePowers));
         EXPECT_FALSE(s.telemetry.per_phase_complete);
       }},
      {"minus zero counts as zero", R"({"eto":-0.0})",
       [&](const GoeStatus& s) {
         EXPECT_TRUE(stamped(s, G::Energy));
         // A plain comparison can't tell -0.0 from 0.0, so the sign bit is checked.
         EXPECT_FALSE(std::signbit(s.telemetry.energy_kwh));
       }},
      {"err 0 with car 5 gives other", R"({"err":0,"car":5})",
       [&](const GoeStatus& s) {
         // car 5 adds fault 7 even when err reports nothing. The raw text survives, but no status
         // code is given.
         EXPECT_EQ(s.telemetry.active_faults, (std::vector<std::uint8_t>{7}));
         EXPECT_EQ(s.telemetry.status_raw, "5");
         EXPECT_FALSE(s.telemetry.status_code);
       }},
      {"err 4 with car 5", R"({"err":4,"car":5})",
       [&](const GoeStatus& s) {
         // Both sources count: err 4 becomes fault 5, and car 5 adds 7 to the same list.
         EXPECT_EQ(s.telemetry.active_faults, (std::vector<std::uint8_t>{5, 7}));
       }},
      {"err 9 with car 2", R"({"err":9,"car":2})",
       [&](const GoeStatus& s) {
         EXPECT_EQ(s.telemetry.active_faults, (std::vector<std::uint8_t>{1}));
         // A fault doesn't hide the charging status: car 2 still gives its code.
         EXPECT_EQ(s.telemetry.status_code, 2u);
       }},
      {"err not an integer is other; faults always stamped", R"({"err":"x"})",
       [&](const GoeStatus& s) {
         EXPECT_EQ(s.telemetry.active_faults, (std::vector<std::uint8_t>{7}));
         // An unreadable err must not pass for "no fault", so it yields fault 7 and the group is
         // stamped, unlike the other groups, which stay unstamped when their value is unusable.
         EXPECT_EQ(s.telemetry.faults_valid_until, stamp);
       }},
      {"err codes", R"({"err":11})",
       [&](const GoeStatus& s) { EXPECT_EQ(s.telemetry.active_faults, (std::vector<std::uint8_t>{3})); }},
      {"car 0 is a status text without code", R"({"car":0,"modelStatus":2})",
       [&](const GoeStatus& s) {
         EXPECT_EQ(s.telemetry.status_raw, "0");
         EXPECT_FALSE(s.telemetry.status_code);
         // modelStatus 2 asks for a card in the full answer, where car is 2; with car 0 the same
         // value doesn't.
         EXPECT_FALSE(s.telemetry.awaiting_rfid);
       }},
      {"car as a float is no status", R"({"car":2.0})",
       [&](const GoeStatus& s) { EXPECT_FALSE(s.telemetry.status_raw); }},
      {"acu null leaves the set-point group unstamped", R"({"amp":16,"acu":null,"alw":true})",
       [&](const GoeStatus& s) {
         // The set-point group holds together: one null drops amp and alw too, although both are
         // readable.
         EXPECT_FALSE(stamped(s, G::Setpoint));
         EXPECT_FALSE(s.telemetry.setpoint_diagnostics.any());
       }},
      {"blank firmware, numeric serial", R"({"fwv":"  ","sse":123456})",
       [&](const GoeStatus& s) {
         // Blank text counts as no firmware rather than as an empty version.
         EXPECT_FALSE(s.firmware);
         EXPECT_EQ(s.serial, "123456");
       }},
      {"serial with spaces kept", R"({"sse":" 12 "})",
       [&](const GoeStatus& s) { EXPECT_EQ(s.serial, " 12 "); }},
      {"psm 0 falls back to pnp", R"({"psm":0,"pnp":1})",
       [&](const GoeStatus& s) {
         // psm 0 means that no phase count is fixed, so the active count comes from pnp.
         EXPECT_FALSE(s.phase_mode.fixed);
         EXPECT_EQ(s.telemetry.active_phases, 1);
       }},
      {"psm 1 wins over pnp", R"({"psm":1,"pnp":3})",
       [&](const GoeStatus& s) {
         EXPECT_EQ(s.phase_mode, (PhaseModeReadback{true, 1}));
         EXPECT_EQ(s.telemetry.active_phases, 1);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.check(decode_status(json::parse(r.answer), stamp));
  }
}

// A command is confirmed by the exact value read back, type included: 16.5 and "16" don't confirm
// 16 A. Enable expects frc 2 and disable frc 1, so the neutral 0 confirms no enable; three phases
// expect psm 2, and the automatic psm 0 doesn't confirm one phase.
TEST(GoeDecode, Confirmations) {
  using C = ports::ChargerCommand;
  struct Row {
    C command;
    const char* answer;
    bool confirmed;
  };
  const Row rows[] = {
      {C::current_limit(16), R"({"amp":16})", true},    {C::current_limit(16), R"({"amp":16.5})", false},
      {C::current_limit(16), R"({"amp":"16"})", false}, {C::enable(true), R"({"frc":2})", true},
      {C::enable(true), R"({"frc":0})", false},         {C::enable(false), R"({"frc":1})", true},
      {C::set_phases(3), R"({"psm":2})", true},         {C::set_phases(3), R"({"psm":1})", false},
      {C::set_phases(1), R"({"psm":0})", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.answer);
    const auto answer = json::parse(r.answer);
    // The time is left empty because only the phase mode is taken from this decoding.
    EXPECT_EQ(confirms(r.command, answer, decode_status(answer, {}).phase_mode), r.confirmed);
  }
}

// The range is checked on the given value and the amps are cut down afterwards: 31.99 is sent as
// 31, while 32.01 is refused although it would cut to 32. A start sends the current before the
// start itself, so charging doesn't begin on an older limit, and a bad current stops both
// requests. A stop ignores the current, even 99 A.
TEST_F(GoeTest, WritesSendExactRequestsAndNothingOnRangeErrors) {
  struct Row {
    const char* name;
    // A function rather than a ready coroutine, so that each row's write and its permit are
    // created when the row runs.
    std::function<asio::awaitable<AppResult<void>>()> op;
    std::vector<std::string> targets;
    std::optional<std::string> error;
  };
  const Row rows[] = {
      {"6.0 A", [&] { return goe.set_current(permit(), 6.0f); }, {"/api/set?amp=6"}, {}},
      {"31.99 A", [&] { return goe.set_current(permit(), 31.99f); }, {"/api/set?amp=31"}, {}},
      {"5.99 A",
       [&] { return goe.set_current(permit(), 5.99f); },
       {},
       "API error: Current limit must be between 6 and 32 A"},
      {"32.01 A",
       [&] { return goe.set_current(permit(), 32.01f); },
       {},
       "API error: Current limit must be between 6 and 32 A"},
      {"NaN",
       [&] { return goe.set_current(permit(), NAN); },
       {},
       "API error: Current limit must be between 6 and 32 A"},
      {"infinity",
       [&] { return goe.set_current(permit(), INFINITY); },
       {},
       "API error: Current limit must be between 6 and 32 A"},
      {"start with 16.4 A",
       [&] { return goe.set_enabled_with_current(true, permit(), 16.4f); },
       {"/api/set?amp=16", "/api/set?frc=2"},
       {}},
      {"stop", [&] { return goe.set_enabled_with_current(false, permit(), 99.0f); }, {"/api/set?frc=1"}, {}},
      {"start out of range",
       [&] { return goe.set_enabled_with_current(true, permit(), 40.0f); },
       {},
       "API error: Current limit must be between 6 and 32 A"},
      {"enable alone", [&] { return goe.set_enabled(true, permit()); }, {"/api/set?frc=2"}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    peer.targets.clear();
    auto res = run(r.op());
    // Compares order as well as content; for the range errors the empty list proves that nothing
    // reached the charger.
    EXPECT_EQ(peer.targets, r.targets);
    if (r.error) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().to_string(), *r.error);
    } else {
      EXPECT_TRUE(res) << res.error().to_string();
    }
  }
}

// HTTP 200 alone isn't success: the answer must hold true under the written key. A missing key, or
// an answer that isn't an object, is reported as null. The second half follows one accepted write
// until a status confirms it.
TEST_F(GoeTest, RefusalsAndConfirmation) {
  struct Row {
    const char* answer;
    const char* error;
  };
  const Row rows[] = {{R"({"amp":false})", "go-e refused the charging current (it answered amp: false)"},
                      {"[]", "go-e refused the charging current (it answered amp: null)"},
                      {R"({"amp":"no"})", "go-e refused the charging current (it answered amp: \"no\")"},
                      {R"({"frc":true})", "go-e refused the charging current (it answered amp: null)"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.answer);
    peer.set_answer = r.answer;
    auto res = run(goe.set_current(permit(), 16.0f));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().to_string(), r.error);
    EXPECT_EQ(res.error().charger_io_error()->cls, ChargerIoClass::InvalidValue);
    auto last = goe.last_command();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->state, ports::ChargerCommandState::Failed);
    // The failed command keeps the same text that the caller got.
    EXPECT_EQ(last->error, r.error);
  }
  // Without a set answer the fake replies {"amp":true}, which makes the command accepted but not
  // yet confirmed.
  peer.set_answer.reset();
  ASSERT_TRUE(run(goe.set_current(permit(), 16.0f)));
  EXPECT_EQ(goe.last_command()->state, ports::ChargerCommandState::Accepted);
  // A readback of 16.5 isn't the requested 16, so the command stays accepted instead of being
  // confirmed or failed.
  peer.status = json{{"amp", 16.5}};
  run(goe.read_telemetry());
  EXPECT_EQ(goe.last_command()->state, ports::ChargerCommandState::Accepted);
  peer.status = json{{"amp", 16}};
  run(goe.read_telemetry());
  EXPECT_EQ(goe.last_command()->state, ports::ChargerCommandState::Confirmed);

  // An expired permit sends nothing and leaves the cell alone.
  peer.targets.clear();
  revision->store(2);
  // The deadline is the present moment, so the permit has already run out. 10 A lies within the
  // range, so the range check can't be what stops the write.
  auto expired =
      run(goe.set_current(ports::PreparedWrite::bind(clock, revision, clock->now_monotonic()), 10.0f));
  EXPECT_FALSE(expired);
  EXPECT_TRUE(peer.targets.empty());
  EXPECT_EQ(goe.last_command()->state, ports::ChargerCommandState::Confirmed);
}

// What a failed write says of the charger, by the one rule: a 4xx and a
// value the charger rejects are its refusals, as is a current out of the
// adapter's range; a 5xx, or no answer at all, is none.
TEST_F(GoeTest, AFailedWriteIsARefusalOnlyWhenTheChargerRefused) {
  const struct {
    const char* name;
    int set_code;
    std::optional<std::string> set_answer;
    float amps;
    bool refusal;
  } rows[] = {
      {"403", 403, std::nullopt, 16.0f, true},
      {"404", 404, std::nullopt, 16.0f, true},
      {"500", 500, std::nullopt, 16.0f, false},
      {"429", 429, std::nullopt, 16.0f, false},
      {"a value it rejects", 200, R"({"amp":false})", 16.0f, true},
      {"an answer that is no JSON", 200, "<html>", 16.0f, false},
      {"out of range", 200, std::nullopt, 40.0f, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    peer.set_code = row.set_code;
    peer.set_answer = row.set_answer;
    auto res = run(goe.set_current(permit(), row.amps));
    ASSERT_FALSE(res);
    // The two predicates split these failures between them. 429 is the 4xx in this table that
    // isn't a refusal, and a 500 or an unreadable body counts as no answer although bytes came
    // back.
    EXPECT_EQ(refused(res.error()), row.refusal) << res.error().to_string();
    EXPECT_EQ(no_answer(res.error()), !row.refusal);
  }
  // A charger that is not there does not answer.
  std::uint16_t port;
  {
    // Takes a free port and closes it again at the end of the block, so that nothing listens there
    // and the connection is refused.
    tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  GoeCharger gone{GoeConfig{fmt::format("http://127.0.0.1:{}", port), 3s, 15s, {}}, clock, clock};
  auto res = run(gone.set_current(permit(), 16.0f));
  ASSERT_FALSE(res);
  EXPECT_TRUE(no_answer(res.error())) << res.error().to_string();
  auto handed = run(gone.hand_back_control());
  ASSERT_FALSE(handed);
  EXPECT_TRUE(no_answer(handed.error()));
}

// set_phases reads the status first, writes psm, then reads the status again to verify. The result
// keeps these steps apart: a write may succeed and still not be verified.
TEST_F(GoeTest, PhaseSwitching) {
  peer.status = json{{"psm", 0}};
  auto automatic = run(goe.set_phases(3, permit()));
  EXPECT_EQ(automatic.write_error,
            "go-e phase mode is automatic or unavailable; select one or three phases in the go-e app");
  // An automatic phase mode isn't a rejection of the request, unlike the impossible count of two
  // phases below.
  EXPECT_FALSE(automatic.write_rejected);
  // Comparing the list with its own first element holds only when it has exactly one entry.
  EXPECT_EQ(peer.targets, (std::vector<std::string>{peer.targets[0]}));  // one status read, no write
  auto none = run(goe.read_phases());
  ASSERT_TRUE(none);
  // The read succeeds but holds no count, since automatic mode fixes none.
  EXPECT_FALSE(*none);

  auto two = run(goe.set_phases(2, permit()));
  EXPECT_EQ(two.write_error, "go-e supports only 1 or 3 phases");
  EXPECT_TRUE(two.write_rejected);

  // Fixed at one phase; the charger accepts psm=2 but keeps reporting 1.
  peer.status = json{{"psm", 1}};
  peer.targets.clear();
  auto mismatch = run(goe.set_phases(3, permit()));
  // Status read, psm write, status readback.
  EXPECT_EQ(peer.targets.size(), 3u);
  EXPECT_EQ(peer.targets[1], "/api/set?psm=2");
  EXPECT_TRUE(mismatch.write_succeeded);
  EXPECT_FALSE(mismatch.verified);
  EXPECT_FALSE(mismatch.switch_applied);
  EXPECT_EQ(mismatch.reported_phases, 1);
  EXPECT_EQ(mismatch.readback_error, "go-e phase mode readback did not match the requested value");

  peer.status = json{{"psm", 2}};
  auto matched = run(goe.set_phases(3, permit()));
  EXPECT_TRUE(matched.verified && matched.switch_applied && matched.write_succeeded);
  EXPECT_EQ(matched.reported_phases, 3);
  EXPECT_EQ(goe.last_command()->state, ports::ChargerCommandState::Confirmed);

  peer.set_answer = R"({"psm":false})";
  auto refused = run(goe.set_phases(1, permit()));
  EXPECT_EQ(refused.write_error, "go-e refused the phase setting (it answered psm: false)");
  EXPECT_TRUE(refused.write_rejected);
}

// Letting go of the charger takes its force state back to neutral, whatever
// the last write forced; the command cell keeps the driver's last command.
TEST_F(GoeTest, HandingBackSetsTheForceStateNeutral) {
  // Leaves the charger forced on with frc=2, so that there is something to hand back.
  ASSERT_TRUE(run(goe.set_enabled_with_current(true, permit(), 10.0f)));
  const auto before = goe.last_command();
  peer.targets.clear();
  revision->store(2);  // no permit of the driver's holds any more
  auto handed = run(goe.hand_back_control());
  ASSERT_TRUE(handed) << handed.error().to_string();
  // One request only: neither the current nor the phase mode is touched.
  EXPECT_EQ(peer.targets, (std::vector<std::string>{"/api/set?frc=0"}));
  EXPECT_EQ(goe.last_command(), before);

  peer.set_answer = R"({"frc":false})";
  auto refused = run(goe.hand_back_control());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "go-e refused the start/stop setting (it answered frc: false)");
}

// A charger whose HTTP API v2 is off, or protected by a password, refuses
// its status: the link is down and says it is the API, not a sign-in (a
// go-e has no credentials of Corvane's), until the status is answered.
TEST_F(GoeTest, AStatusRefusedAsUnauthorisedMarksTheApiClosed) {
  peer.status = full_status();
  // The order matters: the 200 between the two refusals shows that an answered status clears the
  // mark, and the final 500 shows a link that is down without the API counting as closed.
  const std::pair<int, bool> answers[] = {{401, true}, {200, false}, {403, true}, {500, false}};
  for (const auto& [code, refused] : answers) {
    SCOPED_TRACE(code);
    peer.status_code = code;
    run(goe.read_telemetry());
    EXPECT_FALSE(goe.credentials_refused());
    EXPECT_EQ(goe.access_refusal(), refused ? ports::AccessRefusal::ApiClosed : ports::AccessRefusal::None);
    EXPECT_EQ(goe.link_healthy(), code == 200 ? ports::LinkHealth::Healthy : ports::LinkHealth::Unhealthy);
  }
}

// A status that keeps failing is warned about once, then at most every
// ten minutes; its return is noted once, and the next failure warns again.
TEST_F(GoeTest, AFailingStatusWarnsOnceThenAtMostEveryTenMinutes) {
  testing::LogRecorder log;
  peer.status = full_status();
  peer.status_code = 500;
  const auto warnings = [&] { return log.count({"WARN", "go-e telemetry"}); };
  // Five failures spread over 30 seconds, well within the ten minutes.
  for (int i = 0; i < 5; ++i) {
    run(goe.read_telemetry());
    clock->advance(6s);
  }
  EXPECT_EQ(warnings(), 1u);
  clock->advance(logging::kStillFailingEvery);
  run(goe.read_telemetry());
  // The sixth failure in a row, and the second warning; the count covers the silent ones in
  // between.
  EXPECT_EQ(log.count({"WARN", "go-e telemetry still unavailable", "failed_reads=6"}), 1u);
  peer.status_code = 200;
  run(goe.read_telemetry());
  // A second good read, to show that the return isn't noted twice.
  run(goe.read_telemetry());
  EXPECT_EQ(log.count({"INFO", "go-e telemetry resumed", "failed_reads=6"}), 1u);
  peer.status_code = 500;
  run(goe.read_telemetry());
  // The first warning, the reminder, and a new one right after the recovery: the clock hasn't
  // moved since the reminder, so the success must have reset the interval.
  EXPECT_EQ(warnings(), 3u);
}

TEST(GoeUnreachable, TelemetryStillReturnsAndLinkIsUnhealthy) {
  asio::io_context ctx;
  auto clock = std::make_shared<testing::FakeClock>();
  std::uint16_t port;
  {
    tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  GoeCharger goe{GoeConfig{fmt::format("http://127.0.0.1:{}", port), 3s, 15s, {}}, clock, clock};
  // Before any read the link already counts as unhealthy.
  EXPECT_EQ(goe.link_healthy(), ports::LinkHealth::Unhealthy);
  auto t = testing::run_sync(ctx, goe.read_telemetry());
  // read_telemetry gives a result even when nothing answers, but with no group covered. The faults
  // aren't stamped either, as they are when an answer arrives.
  EXPECT_EQ(t.coverage(clock->now_monotonic()), ports::TelemetryCoverage{});
  EXPECT_FALSE(t.faults_valid_until);
  EXPECT_EQ(goe.link_healthy(), ports::LinkHealth::Unhealthy);
  auto phases = testing::run_sync(ctx, goe.read_phases());
  // Unlike telemetry, the phase read passes the failure on as an error.
  ASSERT_FALSE(phases);
  EXPECT_EQ(phases.error().kind(), AppError::Kind::Api);
}

// Names under .invalid don't resolve in DNS, so an answer proves that the adapter connected to the
// address given in its configuration.
TEST(GoePinning, NameResolvesToTheGivenAddress) {
  asio::io_context ctx;
  auto clock = std::make_shared<testing::FakeClock>();
  FakeGoe peer(ctx);
  peer.status = json{{"car", 1}};
  // The last colon is the one before the port; the first belongs to "http:".
  const auto port = peer.origin().substr(peer.origin().rfind(':') + 1);
  GoeCharger goe{GoeConfig{"http://wallbox.invalid:" + port, 3s, 15s, {asio::ip::make_address("127.0.0.1")}},
                 clock, clock};
  auto t = testing::run_sync(ctx, goe.read_telemetry());
  // The code isn't the raw number: car 1 gives 0, while car 2 gives 2.
  EXPECT_EQ(t.status_code, 0u);
  EXPECT_EQ(goe.link_healthy(), ports::LinkHealth::Healthy);
}

}  // namespace
}  // namespace corvane::charger_adapters::goe
