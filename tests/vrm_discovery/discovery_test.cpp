// Portal ID discovery against the dbus-send stand-in of the black-box tests
// (first on PATH), a mosquitto broker on a free port and a paho GX
// responder; the 8 s limit runs on the fake clock.
#include "vrm/discovery.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "gx_broker/tls_fixtures.hpp"
#include "modbus/io_helpers.hpp"
#include "mqtt/broker.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace corvane::vrm {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::FakeClock;
using corvane::testing::MosquittoBroker;
using corvane::testing::TempDir;

// Blanks are trimmed at the ends only. The rows with a dash, a "g" or an inner blank are 12
// characters long, so they fail on the character check, while the 11 and 13 digit rows fail on
// length.
TEST(NormalizePortalId, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"c0619ab1e2f3", "c0619ab1e2f3"},
      {"  C0619AB1E2F3\t\n", "c0619ab1e2f3"},
      {"c0619ab1e2f", std::nullopt},
      {"c0619ab1e2f34", std::nullopt},
      {"c0619ab1e2fg", std::nullopt},
      {"c0619ab1-2f3", std::nullopt},
      {"c0619a b1e2f", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto got = normalize_portal_id(in);
    if (want) {
      ASSERT_TRUE(got) << in;
      EXPECT_EQ(*got, *want) << in;
    } else {
      ASSERT_FALSE(got) << in;
      EXPECT_EQ(got.error(), VrmError::InvalidPortalId) << in;
    }
  }
}

// The header line holds no quote, so the first quoted string is the serial. The second row adds
// another valid ID after it to prove that the first one wins. Without a closing quote the rest of
// the reply is the value. The last row has 12 good digits plus a stray byte and must give nothing.
TEST(DbusReply, ValueAfterTheFirstQuotedString) {
  const std::string head = "method return time=1.0 sender=:1.5 -> destination=:1.9 serial=7 reply_serial=2\n";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {head + "   variant       string \"C0619AB1E2F3\"\n", "c0619ab1e2f3"},
      {head + "   variant       string \" c0619ab1e2f3 \"\n   string \"ffffffffffff\"\n", "c0619ab1e2f3"},
      {head + "   variant       string \"c0619ab1e2f3", "c0619ab1e2f3"},  // no closing quote
      {head + "   variant       int32 5\n", std::nullopt},
      {head + "   variant       string \"not-an-id\"\n", std::nullopt},
      {head + "   variant       string \"c0619ab1e2f3\xff\"\n", std::nullopt},  // not UTF-8
  };
  for (const auto& [reply, want] : cases) EXPECT_EQ(portal_id_from_dbus_reply(reply), want) << reply;
  // The whole argument list is pinned, order included, because it is the contract with the system
  // bus. The reply timeout is in milliseconds, so one call waits at most 2 s for its answer.
  EXPECT_EQ(gx_serial_dbus_command(),
            (std::vector<std::string>{"dbus-send", "--system", "--print-reply", "--reply-timeout=2000",
                                      "--dest=com.victronenergy.system", "/Serial",
                                      "com.victronenergy.BusItem.GetValue"}));
}

// Turns a step into one short string so that the table below can compare every outcome the same
// way. An error other than InvalidPortalId reads as "failed".
std::string describe(const DiscoveryStep& s) {
  if (auto* f = std::get_if<DiscoveryFound>(&s)) return "found " + f->portal_id;
  if (auto* a = std::get_if<DiscoveryAsk>(&s)) return "ask " + a->topic;
  if (std::holds_alternative<DiscoveryIgnore>(s)) return "ignore";
  return std::get<VrmError>(s) == VrmError::InvalidPortalId ? "invalid" : "failed";
}

// The payload matters only on the serial topic of the normalized ID: "x" on another topic still
// leads to a request. On that topic, JSON without a usable matching value is ignored, so discovery
// can go on waiting, while text that is not JSON ends it with an error.
TEST(DiscoveryStep, Table) {
  const std::string ask = "ask R/c0619ab1e2f3/system/0/Serial";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"N/c0619ab1e2f3/heartbeat", "{}", ask},
      {"N/C0619AB1E2F3/heartbeat", "{}", ask},  // the request names the normal form
      {"N/c0619ab1e2f3/full_publish_completed", "x", ask},
      {"N/c0619ab1e2f3/system/0/DeviceInstance", "{\"value\":0}", ask},
      {"N/C0619AB1E2F3/system/0/Serial", "{\"value\":\"C0619AB1E2F3\"}", ask},  // not the exact topic
      {"N/c0619ab1e2f3/system/0/Serial", "{\"value\":\"C0619AB1E2F3\"}", "found c0619ab1e2f3"},
      {"N/c0619ab1e2f3/system/0/Serial", "{\"value\":\" c0619ab1e2f3 \"}", "found c0619ab1e2f3"},
      {"N/c0619ab1e2f3/system/0/Serial", "{\"value\":\"ffffffffffff\"}", "ignore"},
      {"N/c0619ab1e2f3/system/0/Serial", "{\"value\":\"nope\"}", "ignore"},
      {"N/c0619ab1e2f3/system/0/Serial", "{\"value\":12}", "ignore"},
      {"N/c0619ab1e2f3/system/0/Serial", "{}", "ignore"},
      {"N/c0619ab1e2f3/system/0/Serial", "[\"c0619ab1e2f3\"]", "ignore"},
      {"N/c0619ab1e2f3/system/0/Serial", "\"c0619ab1e2f3\"", "ignore"},
      {"N/c0619ab1e2f3/system/0/Serial", "c0619ab1e2f3", "failed"},  // not JSON
      {"N/c0619ab1e2f3/system/0/Serial", "", "failed"},
      {"N/abc/heartbeat", "{}", "invalid"},
      {"N/c0619ab1e2f3", "{}", ask},  // no second "/": the rest is the segment
      {"heartbeat", "{}", "failed"},
  };
  for (const auto& [topic, payload, want] : cases) {
    EXPECT_EQ(describe(discovery_step(topic, payload)), want) << topic << " " << payload;
  }
}

// Sets environment variables for one test and puts them back afterwards.
class EnvGuard {
 public:
  // A value of nullopt unsets the variable. Call this before the code under test reads the
  // environment or starts a child that inherits it.
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first call for a name records the old value. A test that sets PATH once per case
    // would otherwise save its own earlier value and restore that.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // The environment belongs to the whole process, so a value left behind would reach the tests
  // that run after this one.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // Original values by name; nullopt means the variable was not set and must be unset again.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Already in normal form, so results can be compared with it directly, even when the serial was
// sent in upper case.
constexpr const char* kId = "c0619ab1e2f3";

class Discovery : public ::testing::Test {
 protected:
  Discovery() {
    env_.set("FAKE_DBUS_LOG", (dir_ / "dbus.log").string());
    env_.set("FAKE_DBUS_SERIAL", std::nullopt);
    env_.set("FAKE_DBUS_SERIAL_RAW", std::nullopt);
    env_.set("FAKE_DBUS_SERIAL_FAIL", std::nullopt);
  }

  void use_fake_dbus() {
    const char* path = std::getenv("PATH");
    env_.set("PATH", std::string(CORVANE_E2E_FAKES) + ":" + (path ? path : "/usr/bin:/bin"));
  }

  // Each log line is the JSON argument list of one call, in call order. If the log was never
  // created the stream does not open and the result is empty, which is how tests show that D-Bus
  // was not asked.
  std::vector<nlohmann::json> dbus_calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "dbus.log");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // The same fake clock serves as both clock arguments, so the discovery limit passes only when a
  // test advances it.
  std::shared_ptr<corvane::testing::Pending<Result<std::string, VrmError>>> start(GxBrokerSettings settings) {
    return corvane::testing::start(ctx_, discover_portal_id(std::move(settings), clock_, clock_));
  }

  // Runs discovery to its end without moving the fake clock. A test that needs the limit to expire
  // uses start() and advances the clock itself.
  Result<std::string, VrmError> finish(GxBrokerSettings settings) {
    auto pending = start(std::move(settings));
    EXPECT_TRUE(corvane::testing::run_until(
        ctx_, [&] { return pending->done(); }, 60s));
    // The expectation above has already failed the test here; returning an error avoids reading a
    // value that is not there.
    if (!pending->done()) return Err(VrmError::Busy);
    return std::move(*pending->value);
  }

  // Waits for the "ready" line, so discovery is not started before the responder reports itself
  // up. The caller holds the returned pointer for as long as answers are needed.
  std::unique_ptr<ChildProcess> responder(std::uint16_t port, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{CORVANE_PYTHON, std::string(CORVANE_VRM_TEST_DIR) + "/gx_responder.py",
                                  std::to_string(port), kId};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = std::make_unique<ChildProcess>(argv);
    EXPECT_EQ(child->read_line(60s), "ready");
    return child;
  }

  // Declared before env_, so the environment is restored before the directory it points into is
  // destroyed.
  TempDir dir_;
  EnvGuard env_;
  asio::io_context ctx_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(Discovery, DbusAnswerOnALocalHostEndsItWithoutMqtt) {
  use_fake_dbus();
  env_.set("FAKE_DBUS_SERIAL", "C0619AB1E2F3");
  // Nothing listens there: an MQTT attempt would fail.
  for (const char* host : {"127.0.0.1", "localhost", "::1"}) {
    auto r = finish({host, corvane::testing::free_port(), std::nullopt});
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(*r, kId);
  }
  // Three entries for three hosts: each run asked the bus exactly once. The logged arguments leave
  // out the program name.
  const auto calls = dbus_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], nlohmann::json({"--system", "--print-reply", "--reply-timeout=2000",
                                      "--dest=com.victronenergy.system", "/Serial",
                                      "com.victronenergy.BusItem.GetValue"}));
}

TEST_F(Discovery, OtherHostTextsSkipDbus) {
  use_fake_dbus();
  env_.set("FAKE_DBUS_SERIAL", kId);
  for (const char* host : {"LOCALHOST", " 127.0.0.1", "127.0.0.2"}) {
    auto r = finish({host, corvane::testing::free_port(), std::nullopt});
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error(), VrmError::DiscoveryFailed) << host;
  }
  EXPECT_TRUE(dbus_calls().empty());
}

// Each way the bus lookup can fail must still end with the ID from the broker. The first row sets
// a valid serial together with the failure flag, so the failure has to outweigh the output.
TEST_F(Discovery, DbusFailuresGoOnToMqtt) {
  MosquittoBroker broker;
  auto gx = responder(broker.port());
  struct Case {
    const char* name;
    std::optional<std::string> serial, raw, fail;
    bool fake_on_path;
  };
  const std::vector<Case> cases = {
      {"failing call", kId, std::nullopt, "1", true},
      {"no quoted string", std::nullopt, "   variant       int32 1", std::nullopt, true},
      {"not an id", "c0619ab1e2f", std::nullopt, std::nullopt, true},
      {"no program", std::nullopt, std::nullopt, std::nullopt, false},
  };
  // Taken before the loop so that each case builds PATH from the same start and nothing carries
  // over from the case before. For "no program" PATH is just the temporary directory, which holds
  // no dbus-send.
  const char* path = std::getenv("PATH");
  const std::string plain_path = path ? path : "";
  for (const auto& c : cases) {
    env_.set("PATH",
             c.fake_on_path ? std::string(CORVANE_E2E_FAKES) + ":" + plain_path : dir_.path().string());
    env_.set("FAKE_DBUS_SERIAL", c.serial);
    env_.set("FAKE_DBUS_SERIAL_RAW", c.raw);
    env_.set("FAKE_DBUS_SERIAL_FAIL", c.fail);
    auto r = finish({"127.0.0.1", broker.port(), std::nullopt});
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, kId) << c.name;
  }
  EXPECT_EQ(dbus_calls().size(), 3u);
}

TEST_F(Discovery, HeartbeatThenSerialRequestThenUpperCaseAnswer) {
  use_fake_dbus();  // failing: no serial set
  MosquittoBroker broker;
  auto gx = responder(broker.port());
  auto r = finish({"127.0.0.1", broker.port(), std::nullopt});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, kId);
  // The responder reports the request it received as a JSON line. The empty payload is part of the
  // expected request.
  const auto request = nlohmann::json::parse(gx->read_line());
  EXPECT_EQ(request["topic"], std::string("R/") + kId + "/system/0/Serial");
  EXPECT_EQ(request["payload"], "");
}

TEST_F(Discovery, AnswerNamingAnotherIdIsIgnoredUntilTheLimit) {
  use_fake_dbus();
  MosquittoBroker broker;
  auto gx = responder(broker.port(), {"--answer", "FFFFFFFFFFFF"});
  auto pending = start({"127.0.0.1", broker.port(), std::nullopt});
  // Every heartbeat asks again; two answers have come back and been ignored.
  int requests = 0;
  ASSERT_TRUE(corvane::testing::run_until(
      ctx_,
      [&] {
        // The short read keeps the event loop turning between polls; an empty line means no
        // request yet. Checking for completion as well lets an early end show up at once instead
        // of after 60 s.
        if (!gx->read_line(20ms).empty()) ++requests;
        return requests >= 3 || pending->done();
      },
      60s));
  corvane::testing::settle(ctx_);
  ASSERT_FALSE(pending->done());
  // The clock has stood still so far, so this makes 7 s in total, still inside the limit. The
  // further 1 s below reaches 8 s and must end the wait, however many answers were ignored.
  clock_->advance(7s);
  corvane::testing::settle(ctx_);
  ASSERT_FALSE(pending->done());
  clock_->advance(1s);
  ASSERT_TRUE(corvane::testing::run_until(ctx_, [&] { return pending->done(); }));
  ASSERT_FALSE(*pending->value);
  EXPECT_EQ(pending->value->error(), VrmError::DiscoveryFailed);
}

// Both end without the clock moving.
TEST_F(Discovery, NonJsonSerialAndRefusedConnectionEndAtOnce) {
  use_fake_dbus();
  MosquittoBroker broker;
  auto gx = responder(broker.port(), {"--raw", kId});
  // The first port leads to the broker, where the responder sends the bare ID without JSON quotes.
  // The second has no listener, so the connection itself fails.
  for (std::uint16_t port : {broker.port(), corvane::testing::free_port()}) {
    auto r = finish({"127.0.0.1", port, std::nullopt});
    ASSERT_FALSE(r) << port;
    EXPECT_EQ(r.error(), VrmError::DiscoveryFailed) << port;
  }
}

// Paired: the client reaches the broker's TLS port only through the pinned
// bridge, as the pairing's token user; a host with blanks skips D-Bus.
TEST_F(Discovery, ThroughThePairingBridge) {
  use_fake_dbus();
  // A valid ID that differs from kId: had the bus been asked, the result would be visibly wrong.
  env_.set("FAKE_DBUS_SERIAL", "ffffffffffff");
  const auto cert = corvane::testing::make_cert(dir_, "gx");
  corvane::testing::TlsMosquitto broker(dir_, cert, "token/evcharger/CV1", "s3cret!");
  auto gx = responder(
      broker.port(), {"--user", "token/evcharger/CV1", "--password", "s3cret!", "--tls", cert.cert.string()});
  // The fingerprint comes from the same certificate the broker presents, and the port is the
  // broker's TLS port. The settings below name 1883 instead, so the pairing's port has to be the
  // one used.
  const config::PairedBroker pairing{"token/evcharger/CV1", "s3cret!", cert.fingerprint, broker.port()};
  auto r = finish({" 127.0.0.1 ", 1883, pairing});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, kId);
  EXPECT_TRUE(dbus_calls().empty());
}

}  // namespace
}  // namespace corvane::vrm
