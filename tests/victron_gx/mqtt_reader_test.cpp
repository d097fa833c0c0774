/*
 * Checks how GX site values are read over MQTT, at three levels. The session is driven without a
 * network: the tests hand it events and ticks with the time, then take out the requests and
 * warnings it queued and look at the values it put in the shared site state. It must first learn
 * the portal id from a serial message; until then it stores no values. The endpoint check covers
 * the broker address with and without a pairing. Last, the whole reader task runs against a real
 * broker and against a listener that hangs up.
 */
#include "victron_gx/mqtt_reader.hpp"

#include <atomic>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "../modbus/io_helpers.hpp"
#include "../mqtt/broker.hpp"
#include "gx_broker/endpoint.hpp"
#include "runtime/task.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/log_recorder.hpp"

namespace corvane::victron_gx {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeClock;

constexpr std::string_view kPortal = "0123456789AB";

mqtt::Event message(std::string topic, std::string payload) {
  mqtt::Publish p;
  p.topic = std::move(topic);
  p.payload = std::move(payload);
  return p;
}

// The id in the topic and the one in the payload are separate arguments so that a test can make
// them differ; the session needs both to agree.
mqtt::Event serial(std::string_view topic_id, std::string_view value) {
  return message(fmt::format("N/{}/system/0/Serial", topic_id), fmt::format(R"({{"value":"{}"}})", value));
}

// The session writes its slots into reader and its results into state, so both are declared before
// it and destroyed after it. The time is passed in with each call, so a test decides when a wait
// is over.
class GxMqttSessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  GxSiteState state{clock};
  GxMqttReaderState reader;
  GxMqttSession session{reader, state, clock->now_monotonic()};

  ports::MonoTime now() const { return clock->now_monotonic(); }

  void discover() {
    // on_event returns the reason for ending the session, or nothing while it goes on.
    ASSERT_FALSE(session.on_event(serial(kPortal, kPortal), now()));
    ASSERT_EQ(session.portal_id(), std::optional<std::string>(kPortal));
    // Drops the subscription and the first keep-alive that discovery queued, so a later check sees
    // just what the test itself caused.
    session.take_requests();
  }

  // A value message on "N/<portal>/" + `rest`.
  void value(std::string_view rest, std::string payload) {
    ASSERT_FALSE(session.on_event(message(fmt::format("N/{}/{}", kPortal, rest), std::move(payload)), now()));
  }

  std::vector<std::string> published_topics() {
    std::vector<std::string> out;
    for (auto& r : session.take_requests()) {
      auto& p = std::get<GxMqttPublish>(r);
      out.push_back(p.topic + (p.payload.empty() ? "" : " " + p.payload));
    }
    return out;
  }
};

TEST_F(GxMqttSessionTest, DiscoveryByExactSerialThenOneSubscriptionAndKeepAlive) {
  ASSERT_FALSE(session.on_event(mqtt::ConnAck{}, now()));
  auto first = session.take_requests();
  ASSERT_EQ(first.size(), 1u);
  // In MQTT a + stands for one topic level, so this filter matches the serial of a GX whose id is
  // not yet known.
  const auto& serial_sub = std::get<GxMqttSubscribe>(first[0]).filters;
  ASSERT_EQ(serial_sub.size(), 1u);
  EXPECT_EQ(serial_sub[0].filter, "N/+/system/0/Serial");
  EXPECT_EQ(serial_sub[0].qos, mqtt::QoS::AtLeastOnce);
  // The serial subscription's acknowledgement comes before any portal id.
  ASSERT_FALSE(session.on_event(mqtt::SubAck{1, {1}}, now()));
  // The value subscription is what counts as connected. This first acknowledgement says nothing
  // about whether a GX is there.
  EXPECT_FALSE(state.snapshot().source_connected);

  struct Ignored {
    const char* name;
    mqtt::Event event;
  };
  // Each row breaks a rule for a valid serial. The first shows that case counts: topic
  // 0123456789AB with value 0123456789ab does not match, though lower case is accepted when both
  // sides use it.
  const std::vector<Ignored> ignored = {
      {"value in other case", serial(kPortal, "0123456789ab")},
      {"13-character id", serial("0123456789ABC", "0123456789ABC")},
      {"11-character id", serial("0123456789A", "0123456789A")},
      {"not hexadecimal", serial("0123456789AG", "0123456789AG")},
      {"value not a string", message("N/0123456789AB/system/0/Serial", R"({"value":123456789})")},
      {"payload not JSON", message("N/0123456789AB/system/0/Serial", "0123456789AB")},
      {"not under N/", message("R/0123456789AB/system/0/Serial", R"({"value":"0123456789AB"})")},
      {"topic not UTF-8", message("N/0123456789AB/system/0/Serial\xff", R"({"value":"0123456789AB"})")},
  };
  for (const auto& c : ignored) {
    EXPECT_FALSE(session.on_event(c.event, now())) << c.name;
    EXPECT_FALSE(session.portal_id()) << c.name;
    EXPECT_TRUE(session.take_requests().empty()) << c.name;
  }

  ASSERT_FALSE(session.on_event(serial(kPortal, kPortal), now()));
  EXPECT_EQ(session.portal_id(), std::optional<std::string>(kPortal));
  auto requests = session.take_requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& filters = std::get<GxMqttSubscribe>(requests[0]).filters;
  ASSERT_EQ(filters.size(), 29u);
  EXPECT_EQ(filters[0].filter, "N/0123456789AB/system/0/Ac/PvOnOutput/L1/Power");
  EXPECT_EQ(filters[23].filter, "N/0123456789AB/vebus/+/Ac/ActiveIn/CurrentLimit");
  EXPECT_EQ(filters[28].filter, "N/0123456789AB/multi/+/Alarms/Overload");
  for (const auto& f : filters) {
    EXPECT_EQ(f.qos, mqtt::QoS::AtLeastOnce);
    EXPECT_FALSE(f.no_local || f.retain_as_published);
    EXPECT_EQ(f.retain_handling, 0);
  }
  // The first keep-alive goes out with the subscription and has an empty payload; the periodic
  // ones carry kGxKeepAlivePayload.
  const auto& keepalive = std::get<GxMqttPublish>(requests[1]);
  EXPECT_EQ(keepalive.topic, "R/0123456789AB/keepalive");
  EXPECT_EQ(keepalive.payload, "");

  // One reason code for each of the 29 filters; 1 means granted with QoS 1. From here the source
  // counts as connected.
  ASSERT_FALSE(session.on_event(mqtt::SubAck{2, std::vector<std::uint8_t>(29, 1)}, now()));
  EXPECT_TRUE(state.snapshot().source_connected);

  // The same GX again changes nothing; another one is warned about each time.
  ASSERT_FALSE(session.on_event(serial(kPortal, kPortal), now()));
  EXPECT_TRUE(session.take_requests().empty());
  EXPECT_TRUE(session.take_warnings().empty());
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(session.on_event(serial("AAAAAAAAAAAA", "AAAAAAAAAAAA"), now()));
    EXPECT_EQ(session.take_warnings(),
              std::vector<std::string>{
                  "Ignoring a second GX (AAAAAAAAAAAA) on the MQTT broker; reading GX 0123456789AB"});
  }
  EXPECT_EQ(session.portal_id(), std::optional<std::string>(kPortal));
}

TEST_F(GxMqttSessionTest, SessionEndingEvents) {
  // Reason codes from 0x80 up are failures in MQTT, so one refused filter ends the session
  // although the other was granted.
  EXPECT_EQ(session.on_event(mqtt::SubAck{1, {1, 0x80}}, now()),
            std::optional<std::string>("GX MQTT subscription denied"));
  EXPECT_EQ(session.on_event(mqtt::Disconnect{0x8B}, now()),
            std::optional<std::string>("GX MQTT broker disconnected"));
  EXPECT_FALSE(session.on_event(mqtt::PubAck{3, 0}, now()));
}

TEST_F(GxMqttSessionTest, RoutesValuesByServiceInstanceAndPath) {
  // Before the portal id is known no value counts.
  value("system/0/Dc/Battery/Soc", R"({"value":50})");
  EXPECT_EQ(state.snapshot().store_count, 0u);
  discover();

  struct Case {
    const char* rest;
    std::string payload;
    bool stored;
  };
  // A system path counts at instance 0 but not at 1, while vebus takes an instance such as 276.
  // The L4, settings and cut-off rows match no known path; the rows after them reach a known path
  // but have no number under value, until the last one does.
  const std::vector<Case> cases = {
      {"system/1/Dc/Battery/Soc", R"({"value":50})", false},
      {"system/0/Dc/Battery/Soc", R"({"value":54.5})", true},
      {"vebus/276/Alarms/Overload", R"({"value":1})", true},
      {"system/0/Ac/Grid/L4/Power", R"({"value":1})", false},
      {"settings/0/Ac/Grid/L1/Power", R"({"value":1})", false},
      {"vebus/276/Alarms", R"({"value":1})", false},
      {"system/0/Ac/Grid/L1/Power", R"({"value":true})", false},
      {"system/0/Ac/Grid/L1/Power", R"({"value":"7"})", false},
      {"system/0/Ac/Grid/L1/Power", R"({"other":7})", false},
      {"system/0/Ac/Grid/L1/Power", R"([7])", false},
      {"system/0/Ac/Grid/L1/Power", R"({"value":-20.7})", true},
  };
  std::uint64_t stores = 0;
  for (const auto& c : cases) {
    value(c.rest, c.payload);
    if (c.stored) ++stores;
    EXPECT_EQ(state.snapshot().store_count, stores) << c.rest << " " << c.payload;
  }
  // Another GX's values are not read.
  ASSERT_FALSE(session.on_event(message("N/AAAAAAAAAAAA/system/0/Dc/Battery/Soc", R"({"value":9})"), now()));
  EXPECT_EQ(state.snapshot().store_count, stores);

  const auto v = state.snapshot().values;
  // Charge is rounded, 54.5 to 55, whereas grid power below is cut towards zero, -20.7 to -20.
  EXPECT_EQ(v.battery_soc_percent, 55);
  EXPECT_EQ(v.inverter_overload_alarm, 1);
  EXPECT_EQ(v.inverter_kind, kInverterVeBus);
  EXPECT_EQ(v.grid_l1_w, -20);
  EXPECT_TRUE(session.stored_a_value());
}

TEST_F(GxMqttSessionTest, PayloadRules) {
  discover();
  value("system/0/Ac/Grid/L1/Power", R"({"value":500})");
  EXPECT_EQ(state.snapshot().values.grid_l1_w, 500);
  // A null counts as a reading of 0 and replaces the 500; it is not skipped like a string or a
  // missing key.
  value("system/0/Ac/Grid/L1/Power", R"({"value":null})");
  EXPECT_EQ(state.snapshot().values.grid_l1_w, 0);
  // "whole" rows truncate.
  value("system/0/Dc/Battery/State", R"({"value":231.5})");
  EXPECT_EQ(state.snapshot().values.battery_state, 231);
  value("system/0/Ac/ActiveIn/Source", R"({"value":1.9})");
  EXPECT_EQ(state.snapshot().values.active_input_source, std::optional<std::int16_t>(1));
  // "decimal" rows keep single precision.
  value("system/0/Dc/Battery/Voltage", R"({"value":52.123456789})");
  // 52.123456789 is rounded to the nearest float and widened again, so the expected number must go
  // through float too; the plain double literal would not be equal.
  EXPECT_EQ(state.snapshot().values.battery_voltage_v, static_cast<double>(52.123456789f));

  // 127 bytes are read, 128 are not.
  auto padded = [](std::size_t size) {
    std::string p = R"({"value":42})";
    // The text is 12 bytes long, so for a size of 128 this puts 116 spaces before the closing
    // brace. The JSON stays valid with the same value, and the length is the one thing that
    // differs.
    p.insert(p.size() - 1, std::string(size - p.size(), ' '));
    return p;
  };
  const auto before = state.snapshot().store_count;
  value("system/0/Dc/Battery/Power", padded(128));
  EXPECT_EQ(state.snapshot().store_count, before);
  value("system/0/Dc/Battery/Power", padded(127));
  EXPECT_EQ(state.snapshot().values.battery_power_w, 42);

  // A Multi's value sets the inverter kind to Multi.
  value("multi/0/Alarms/Overload", R"({"value":2})");
  EXPECT_EQ(state.snapshot().values.inverter_overload_alarm, 2);
  EXPECT_EQ(state.snapshot().values.inverter_kind, kInverterMulti);
  // The slots outlive the session.
  EXPECT_EQ(reader.slots[24], 2.0);
  EXPECT_EQ(reader.inverter_kind, kInverterMulti);
}

TEST_F(GxMqttSessionTest, NoGxWarningOnceAfter30Seconds) {
  for (int s = 1; s <= 60; ++s) {
    clock->advance(1s);
    session.on_tick(now());
    auto warnings = session.take_warnings();
    if (s == 30) {
      EXPECT_EQ(warnings,
                std::vector<std::string>{"No GX found on the MQTT broker: no N/+/system/0/Serial received"});
    } else {
      EXPECT_TRUE(warnings.empty()) << s;
    }
    EXPECT_TRUE(session.take_requests().empty());
  }
}

TEST_F(GxMqttSessionTest, KeepAliveEvery30SecondsAndAcRequestAfterSilence) {
  discover();
  // Maps the second, counted from discovery, to the topics published then. Seconds without a
  // publish leave no entry, so the comparison also shows that nothing extra was sent.
  std::map<int, std::vector<std::string>> seen;
  for (int s = 1; s <= 100; ++s) {
    clock->advance(1s);
    if (s == 70) value("system/0/Dc/Pv/Power", R"({"value":100})");
    session.on_tick(now());
    if (auto topics = published_topics(); !topics.empty()) seen[s] = topics;
  }
  const std::string keepalive = "R/0123456789AB/keepalive " + std::string(kGxKeepAlivePayload);
  const std::string ac = "R/0123456789AB/system/0/Ac";
  EXPECT_EQ(kGxKeepAlivePayload.size(), 44u);
  // The value at 70 s restarts the silence: the next request is due after 100 s.
  const std::map<int, std::vector<std::string>> expected = {
      {30, {keepalive}}, {31, {ac}}, {60, {keepalive}}, {62, {ac}}, {90, {keepalive}}};
  // The two timers are independent. Keep-alives fall on each 30th second. The Ac request is not
  // yet due after 30 s of silence but is at 31, and sending it restarts the wait, so the next
  // comes at 62. The value at 70 moves the one after that to 101, which is checked below.
  EXPECT_EQ(seen, expected);
  clock->advance(1s);
  session.on_tick(now());
  EXPECT_EQ(published_topics(), std::vector<std::string>{ac});
}

TEST(GxBrokerEndpoint, PlainEndpointWithoutPairingAndTheBridgeWithOne) {
  asio::io_context ctx;
  config::VictronMqttConfig settings;
  settings.broker_host = "  192.168.1.5\t";
  settings.broker_port = 1884;
  settings.client_id = "corvane";
  // An MQTT broker drops a client when another connects with the same id, so the suffix gives this
  // connection its own: corvane plus -gxdata.
  auto endpoint = testing::run_sync(ctx, gx_broker::resolve_broker_endpoint("-gxdata", settings));
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->host, "192.168.1.5");
  EXPECT_EQ(endpoint->port, 1884);
  EXPECT_FALSE(endpoint->credentials);
  const auto& o = endpoint->options;
  EXPECT_EQ(o.version, mqtt::Version::V5);
  EXPECT_EQ(o.host, "192.168.1.5");
  EXPECT_EQ(o.port, 1884);
  EXPECT_EQ(o.client_id, "corvane-gxdata");
  EXPECT_EQ(o.keep_alive, 15s);
  EXPECT_TRUE(o.clean_start);
  EXPECT_EQ(o.max_incoming_packet, 10240u);
  EXPECT_EQ(o.connect_timeout, 5s);
  EXPECT_FALSE(o.credentials);

  // A paired broker is reached through the bridge listener on loopback.
  settings.paired_broker = config::PairedBroker{"token/evcharger/CV1", "pw", {}, 8883};
  auto paired = testing::run_sync(ctx, gx_broker::resolve_broker_endpoint("-gxdata", settings));
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->options.host, "127.0.0.1");
  EXPECT_NE(paired->options.port, 1884);
  ASSERT_TRUE(paired->options.credentials);
  EXPECT_EQ(paired->options.credentials->username, "token/evcharger/CV1");
  EXPECT_TRUE(paired->guard);
}

// The reader task against real peers: mosquitto with paho playing the GX,
// and a listener that closes every connection at once.
class GxMqttReaderTest : public ::testing::Test {
 protected:
  testing::LogRecorder log;
  asio::io_context ctx;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<GxSiteState> state = std::make_shared<GxSiteState>(clock);

  runtime::JoinHandle<void> start_reader(std::uint16_t port) {
    config::VictronMqttConfig settings;
    settings.enabled = true;
    settings.broker_port = port;
    settings.client_id = "corvane-test";
    logging::LogContext context{"victron_gx"};
    return runtime::spawn(ctx.get_executor(),
                          run_gx_mqtt_session(settings, state, clock, clock, std::move(context)));
  }
  // The 10 s limit is real time, as the broker and its clients are separate processes that the
  // fake clock does not drive.
  bool until(std::function<bool()> done) { return testing::run_until(ctx, std::move(done), 10000ms); }
};

TEST_F(GxMqttReaderTest, ReadsTheGxThroughMosquittoAndReportsTheLostBroker) {
  auto broker = std::make_unique<testing::MosquittoBroker>();
  const auto port = broker->port();
  // Both values are published as retained before the reader starts, so the broker hands them over
  // when the reader subscribes. Reading "done" waits for each publisher to finish.
  ASSERT_EQ(testing::paho_peer(port, {"publish", "N/0123456789ab/system/0/Serial",
                                      R"({"value":"0123456789ab"})", "--retain"})
                ->read_line(),
            "done");
  ASSERT_EQ(testing::paho_peer(
                port, {"publish", "N/0123456789ab/system/0/Dc/Battery/Soc", R"({"value":67.5})", "--retain"})
                ->read_line(),
            "done");
  // The recorder must report ready before the reader starts, or the first keep-alive could go out
  // before anyone listens for it.
  auto recorder = testing::paho_peer(port, {"record", "R/#", "1"});
  ASSERT_EQ(recorder->read_line(), "ready");

  auto reader = start_reader(port);
  ASSERT_TRUE(until([&] { return state->snapshot().values.battery_soc_percent == 68; }));
  ASSERT_TRUE(until([&] { return state->snapshot().source_connected; }));
  auto r = nlohmann::json::parse(recorder->read_line());
  EXPECT_EQ(r["topic"], "R/0123456789ab/keepalive");
  EXPECT_EQ(r["payload"], "");

  // A second GX announcing itself is warned about and not read.
  ASSERT_EQ(
      testing::paho_peer(port, {"publish", "N/aaaaaaaaaaaa/system/0/Serial", R"({"value":"aaaaaaaaaaaa"})"})
          ->read_line(),
      "done");
  ASSERT_TRUE(until([&] {
    return log.count(
               {"WARN", "Ignoring a second GX (aaaaaaaaaaaa) on the MQTT broker; reading GX 0123456789ab"}) ==
           1;
  }));

  // Stopping the broker ends the connection. The fake clock has not moved, so the values cannot
  // have aged out when they are checked below.
  broker.reset();
  ASSERT_TRUE(until([&] { return !state->snapshot().source_connected; }));
  ASSERT_TRUE(until([&] {
    return log.count({"WARN",
                      "GX data over MQTT unavailable: the MQTT broker closed the connection (attempt 1); "
                      "retrying",
                      "component=victron_gx"}) == 1;
  }));
  // The values stay until the 120-s rule clears them.
  EXPECT_EQ(state->snapshot().values.battery_soc_percent, 68);
}

TEST_F(GxMqttReaderTest, RetryWarningAtMostOncePer600Seconds) {
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  auto accepted = std::make_shared<int>(0);
  asio::co_spawn(
      ctx,
      [&acceptor, accepted]() -> asio::awaitable<void> {
        // Each connection is accepted and closed without a reply, so no session gets as far as a
        // GX value and the failed attempts add up.
        for (;;) {
          auto socket = co_await acceptor.async_accept(asio::use_awaitable);
          ++*accepted;
          socket.close();
        }
      },
      asio::detached);

  auto reader = start_reader(port);
  // The text depends on whether the close or a reset reaches the client first.
  const std::string_view unavailable = "GX data over MQTT unavailable: ";
  ASSERT_TRUE(until([&] {
    return log.count({"WARN", unavailable, "(attempt 1)"}) == 1;
  })) << ::testing::PrintToString(log.lines());
  // A new session is tried every second. Time moves a second whenever the
  // reader waits on its one timer, a second from now: mostly its wait for the
  // next try, sometimes a session's own tick while it is turned away, so a
  // try can take more than one second. Before each step the warnings are
  // counted: while less than 600 s passed since the first, it stays the only
  // one.
  const auto first = clock->now_monotonic();
  std::optional<ports::Duration> early;
  const auto next_try = [&] {
    const int seen = *accepted;
    return until([&] {
      if (*accepted > seen) return true;
      const auto left = clock->remaining();
      // With other timers pending a try may be under way, and fake time stands still until real
      // network events have settled it.
      if (left.size() == 1 && left[0] == 1s) {
        const auto passed = clock->now_monotonic() - first;
        if (passed < 600s && log.count({"WARN", unavailable}) != 1 && !early) early = passed;
        clock->advance(1s);
      }
      return false;
    });
  };
  while (log.count({"WARN", unavailable}) < 2) {
    // Ends the test if the second warning does not come; the extra 60 s leave room for the try
    // that has to fail after 600 s.
    ASSERT_LT(clock->now_monotonic() - first, 660s) << "no warning again after 600 s";
    ASSERT_TRUE(next_try()) << *accepted;
  }
  EXPECT_FALSE(early) << "a second warning "
                      << std::chrono::duration_cast<std::chrono::seconds>(early.value_or(0s)).count()
                      << " s after the first";
  const auto last = log.lines().back();
  const auto at = last.find("(attempt ");
  ASSERT_NE(at, std::string::npos);
  // Skipping the nine characters of the marker leaves the number. At one try a second there would
  // be about 600; the limit of 300 allows for tries that take two.
  EXPECT_GT(std::stoi(last.substr(at + 9)), 300);
  reader.abort();
  acceptor.close();
}

}  // namespace
}  // namespace corvane::victron_gx
