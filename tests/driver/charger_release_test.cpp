// What a let-go did, as the save that caused it tells the owner: whether a
// session ended into the history and whether the charger took back its own
// control.
#include "driver/charger_release.hpp"

#include "driver/driver_fixture.hpp"
#include "driver/let_go.hpp"
#include "driver/main_loop.hpp"
#include "support/temp_dir.hpp"

namespace corvane::driver::test {
namespace {

using namespace std::chrono_literals;

class ChargerReleaseTest : public DriverTest {
 protected:
  testing::TempDir dir;

  // A driver of its own for each row: the one before goes first.
  DriverRuntime& start(const config::Config& in_force) {
    lock_.reset();
    built.reset();
    charger = std::make_shared<testing::FakeCharger>(clock);
    factory->charger = charger;
    config = in_force;
    auto& rt = installed();
    rt.session_history.path = dir / "sessions.json";
    rt.auto_start = false;
    return rt;
  }
  // A vehicle plugged in at 10 kWh on the meter, then charged to `to_kwh`.
  void charge(DriverRuntime& rt, double to_kwh) {
    for (auto [status, meter] : {std::pair{1u, 10.0}, std::pair{2u, 10.0}, std::pair{2u, to_kwh}}) {
      account(rt, status, charger_reading(status, meter, 7000.0), rt.applied_current);
      clock->advance(10min);
    }
  }
};

config::Config goe() {
  config::Config c;
  config::integration::GoeHttp goe;
  goe.url = "http://192.168.1.20";
  c.charger_integration = config::ChargerIntegration(goe);
  return c;
}

config::Config demo() {
  config::Config c;
  c.charger_integration = config::ChargerIntegration(config::integration::Dummy{});
  return c;
}

config::Config alfen_without_address() {
  config::Config c;
  c.modbus.ip.clear();
  return c;
}

// What became of the charger, by the one rule of what an error says:
// handed back; refused, in the adapter's words; no answer from a charger
// that answered polls before; no answer from one that never did (an
// address typed wrong, or no adapter at all), which the next charger does
// not inherit.
TEST_F(ChargerReleaseTest, SaysWhatBecameOfTheSessionAndTheCharger) {
  using Outcome = ChargerRelease::Outcome;
  const std::string goe_name = "go-e local HTTP at http://192.168.1.20";
  const std::string stays = "the stop Corvane set stays";
  const auto released = [&](bool ended, Outcome outcome, std::optional<std::string> refusal = {}) {
    return ChargerRelease{ended, outcome == Outcome::HandedBack, goe_name, outcome, std::move(refusal)};
  };
  struct Row {
    const char* name;
    config::Config in_force;
    std::optional<double> charged_to;  // none: no vehicle
    bool adapter;
    std::optional<AppError> hand_back_error;
    bool answered;  // the charger answered a poll before
    std::optional<ChargerRelease> want;
  };
  const Row rows[] = {
      {"charging, handed back", goe(), 11.5, true, {}, true, released(true, Outcome::HandedBack)},
      {"charging, unreachable", goe(), 11.5, true, AppError::api("go-e request timed out"), true,
       released(true, Outcome::NotReached)},
      {"charging, refused", goe(), 11.5, true, AppError::api(stays).refusal(), true,
       released(true, Outcome::Refused, stays)},
      {"never answered", goe(), std::nullopt, true, AppError::io("Connection refused (os error 111)"), false,
       released(false, Outcome::NeverReached)},
      // An empty session is dropped, not recorded: no session to speak of.
      {"plugged in without energy", goe(), 10.0, true, {}, true, released(false, Outcome::HandedBack)},
      {"no vehicle", goe(), std::nullopt, true, {}, true, released(false, Outcome::HandedBack)},
      // The adapter never came up: the charger was not reached.
      {"no adapter", goe(), 11.5, false, {}, true, released(true, Outcome::NeverReached)},
      {"no charger set up", alfen_without_address(), std::nullopt, false, {}, false, std::nullopt},
      // Nothing of the owner's to hand back, and the owner told nothing.
      {"the demo charger", demo(), std::nullopt, true, {}, true, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto& rt = start(row.in_force);
    if (row.charged_to) charge(rt, *row.charged_to);
    if (!row.adapter) rt.adapter.reset();
    charger->hand_back_error = row.hand_back_error;
    rt.charger_answered = row.answered;
    rt.charger_release = ChargerRelease{true, true, "left from before"};

    run(let_go_of_charger(rt));

    EXPECT_EQ(rt.charger_release, row.want);
    EXPECT_FALSE(rt.adapter);
    EXPECT_EQ(charger->hand_backs, row.adapter ? 1 : 0);
    EXPECT_FALSE(rt.charger_answered);
  }
  EXPECT_EQ(to_text(Outcome::HandedBack), "handed_back");
  EXPECT_EQ(to_text(Outcome::Refused), "refused");
  EXPECT_EQ(to_text(Outcome::NotReached), "not_reached");
  EXPECT_EQ(to_text(Outcome::NeverReached), "never_reached");
}

// The runtime road's replacement of the adapter notes it too; the same
// charger rebuilt lets go of nothing.
TEST_F(ChargerReleaseTest, ReplacingTheAdapterNotesTheLetGo) {
  auto& rt = start(goe());
  charge(rt, 12.0);
  auto next_charger = std::make_shared<testing::FakeCharger>(clock);
  factory->charger = next_charger;
  ASSERT_TRUE(run(replace_charger_adapter(rt, alfen_without_address(), true)));
  ASSERT_TRUE(rt.charger_release);
  EXPECT_EQ(*rt.charger_release, (ChargerRelease{true, true, "go-e local HTTP at http://192.168.1.20",
                                                 ChargerRelease::Outcome::HandedBack, std::nullopt}));

  rt.charger_release.reset();
  config::Config next = goe();
  factory->charger = std::make_shared<testing::FakeCharger>(clock);
  ASSERT_TRUE(run(replace_charger_adapter(rt, next, false)));
  EXPECT_FALSE(rt.charger_release);
}

}  // namespace
}  // namespace corvane::driver::test
