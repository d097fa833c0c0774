/*
 * Checks how a GX pairing is stored, read back, matched and forgotten, and how pairing errors and
 * issued tokens are judged. load_pairing_file turns the JSON file into a PairingService, which
 * hands out the pairing only for a matching host and device; set_identity with a changed identity
 * and forget drop it from memory and disk together. Status also reports the last bridge outcome,
 * which is recorded separately under an identifier made from host, port and password.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "gx_broker/bridge.hpp"
#include "gx_broker/pairing.hpp"
#include "gx_broker/token.hpp"
#include "support/fake_clock.hpp"
#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"

namespace corvane::gx_broker {
namespace {

using testing::TempDir;

// 32 hex bytes joined by colons, so dropping the first three characters gives the 31-part value
// that the loading table rejects.
const std::string kFp =
    "3F:A0:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD";

// The token name follows the device, so a sample for another device stays consistent. The
// mixed-case host lets the tests tell matching, which ignores case, from storage, which keeps it.
StoredPairing sample(std::string host = "GX.local", std::string device = "CV_1") {
  return StoredPairing{host, device, "token/evcharger/" + device, "p4ss!word",
                       8883, kFp,    "2025-03-01T09:30:00Z"};
}

class PairingStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<PairingService> load() { return load_pairing_file(path, clock, clock); }

  testing::LogRecorder log;
  TempDir dir;
  std::filesystem::path path = dir / "gx-pairing.json";
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
};

TEST_F(PairingStoreTest, FileTextHasTheSevenMembersInOrder) {
  // The text is compared byte for byte: two-space indent, fixed member order, no newline at the
  // end. The round trip then shows that parsing keeps each value, host case included.
  EXPECT_EQ(stored_pairing_text(sample()),
            "{\n  \"broker_host\": \"GX.local\",\n  \"device_id\": \"CV_1\",\n  \"token_name\": "
            "\"token/evcharger/CV_1\",\n  \"password\": \"p4ss!word\",\n  \"tls_port\": 8883,\n  "
            "\"certificate_sha256\": \"" +
                kFp + "\",\n  \"paired_at\": \"2025-03-01T09:30:00Z\"\n}");
  auto parsed = parse_stored_pairing(stored_pairing_text(sample()));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, sample());
}

TEST_F(PairingStoreTest, LoadingTable) {
  const std::string good = stored_pairing_text(sample());
  // Replaces the first match only, so "{" means the opening brace. The text in from has to occur
  // in the sample: otherwise find returns npos and replace throws std::out_of_range.
  auto with = [&](std::string from, std::string to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool loads;
    const char* warning;  // logged WARN text, or nullptr
  };
  // Unknown members are accepted, even nested ones, and so is an array with the values in member
  // order. A repeated member is rejected even with an equal value, and 70000 is above the port
  // limit of 65535. The "missing member" row still has seven members, so it fails for the absent
  // paired_at, not for the unknown x.
  const Case cases[] = {
      {"missing", std::nullopt, false, nullptr},
      {"good", good, true, nullptr},
      {"extra member", with("{", "{\"note\": [1, {\"x\": 2}],"), true, nullptr},
      {"array form",
       "[\"GX.local\",\"CV_1\",\"token/evcharger/CV_1\",\"p4ss!word\",8883,\"" + kFp +
           "\",\"2025-03-01T09:30:00Z\"]",
       true, nullptr},
      {"31 parts", with(kFp, kFp.substr(3)), false, "The GX pairing file is invalid; pair with the GX again"},
      {"tls_port 70000", with("8883", "70000"), false,
       "The GX pairing file is invalid; pair with the GX again"},
      {"duplicate", with("{", "{\"device_id\": \"CV_1\","), false,
       "The GX pairing file is invalid; pair with the GX again"},
      {"missing member", with("  \"paired_at\": \"2025-03-01T09:30:00Z\"\n", "  \"x\": 1\n"), false,
       "The GX pairing file is invalid; pair with the GX again"},
      {"trailing text", good + " x", false, "The GX pairing file is invalid; pair with the GX again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    log.clear();
    if (c.content) {
      dir.write("gx-pairing.json", *c.content);
      ::chmod(path.c_str(), 0644);
    }
    auto service = load();
    EXPECT_EQ(service->current({"gx.local", "CV_1"}).has_value(), c.loads);
    if (c.warning) {
      EXPECT_EQ(log.count({"WARN", c.warning}), 1u);
      EXPECT_TRUE(std::filesystem::exists(path));  // kept for the next pairing or forget
    } else {
      EXPECT_EQ(log.count({"WARN"}), 0u);
    }
    if (c.content) {
      // A file starts at mode 0644 and must be 0600 after loading, rejected content included,
      // since that file stays on disk and can still hold the password. The mask removes the file
      // type bits.
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

TEST_F(PairingStoreTest, MatchingTable) {
  PairingService service(path, clock, clock, sample());
  auto loopback = sample("localhost");
  PairingService on_loopback(path, clock, clock, loopback);
  struct Case {
    std::string host;
    std::string device;
    bool matches;
  };
  // Host comparison trims spaces and ignores case, but a trailing dot makes a different host. The
  // device must match exactly, so cv_1 is not CV_1.
  const Case cases[] = {
      {" gx.LOCAL ", "CV_1", true}, {"GX.local", "CV_1", true},   {"GX.local", "cv_1", false},
      {"GX.local", "CV_2", false},  {"gx.local.", "CV_1", false}, {"", "CV_1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service.current({c.host, c.device}).has_value(), c.matches) << c.host << "/" << c.device;
    EXPECT_EQ(service.status({c.host, c.device}).paired, c.matches);
  }
  for (std::string host : {"localhost", "LocalHost", "127.0.0.1", "[::1]", " 127.1.2.3 "}) {
    EXPECT_FALSE(on_loopback.current({host, "CV_1"})) << host;
    const auto status = on_loopback.status({host, "CV_1"});
    EXPECT_TRUE(status.local_broker) << host;
    EXPECT_FALSE(status.paired);
  }
  const auto paired = service.current({"gx.local", "CV_1"});
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->token_name, "token/evcharger/CV_1");
  EXPECT_EQ(paired->password, "p4ss!word");
  EXPECT_EQ(paired->tls_port, 8883);
  EXPECT_EQ(paired->certificate_sha256[0], 0x3F);
}

TEST_F(PairingStoreTest, StatusCarriesTheBridgeOutcomeButNeverThePassword) {
  PairingService service(path, clock, clock, sample());
  auto status = service.status({" gx.LOCAL ", "CV_1"});
  // The host is echoed as asked, spaces and case included, while the pairing fields come from the
  // store.
  EXPECT_EQ(status.broker_host, " gx.LOCAL ");
  EXPECT_TRUE(status.paired);
  EXPECT_FALSE(status.local_broker);
  EXPECT_EQ(status.tls_port, 8883);
  EXPECT_EQ(status.token_name, "token/evcharger/CV_1");
  EXPECT_EQ(status.certificate_sha256, kFp);
  EXPECT_EQ(status.paired_at, "2025-03-01T09:30:00Z");
  EXPECT_FALSE(status.connection_error);

  // Status finds an outcome under the identifier of its own pairing, so the host, port and
  // password here must be those of the sample. The host is lowercased: 8 characters for
  // "gx.local", 5 for ":8883" and 1 for "/" make the prefix of 14, and 16 more follow.
  BridgeTarget target{"GX.local", bridge_identifier("GX.local", 8883, "p4ss!word"), {}, 8883};
  EXPECT_EQ(target.identifier.substr(0, 14), "gx.local:8883/");
  EXPECT_EQ(target.identifier.size(), 14u + 16u);
  record_bridge_status(target,
                       BridgeOutcome::failed(std::string(kBridgeMessageRefused), "CONNACK code 0x86"));
  EXPECT_EQ(service.status({"gx.local", "CV_1"}).connection_error, std::string(kBridgeMessageRefused));
  record_bridge_status(target, BridgeOutcome::connected());
  EXPECT_FALSE(service.status({"gx.local", "CV_1"}).connection_error);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("p4ss"), std::string::npos) << line;
}

TEST_F(PairingStoreTest, ForgetAndSetIdentity) {
  // Forget without a file: success and no log line.
  PairingService empty(path, clock, clock, std::nullopt);
  EXPECT_TRUE(empty.forget());
  EXPECT_EQ(log.count({"Forgot"}), 0u);

  dir.write("gx-pairing.json", stored_pairing_text(sample()));
  auto service = load();
  service->set_identity({"GX.LOCAL", "CV_1"});  // still matches
  EXPECT_TRUE(std::filesystem::exists(path));
  // Another device drops the pairing for good: the file goes, and even the old identity no longer
  // matches. The repeated call below finds nothing to forget, so both log lines stay at one.
  service->set_identity({"GX.local", "CV_9"});
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(service->current({"GX.local", "CV_1"}));
  service->set_identity({"GX.local", "CV_9"});
  EXPECT_EQ(log.count({"INFO", "Forgot the GX MQTT pairing"}), 1u);
  EXPECT_EQ(
      log.count(
          {"INFO", "The GX broker address or charger identity changed; pair with the GX again to use TLS"}),
      1u);

  // The configuration layer's port reaches the same service.
  dir.write("gx-pairing.json", stored_pairing_text(sample()));
  auto reloaded = load();
  // The same object seen through its base class, so forgetting through the service shows at once
  // in port.current.
  config::MqttPairingPort& port = *reloaded;
  EXPECT_TRUE(port.current("GX.local", "CV_1"));
  EXPECT_TRUE(reloaded->forget());
  EXPECT_FALSE(port.current("GX.local", "CV_1"));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(PairingErrors, CodesStatusesAndTexts) {
  using K = PairingError::Kind;
  EXPECT_EQ(PairingError(K::LocalBroker).http_status(), 409u);
  EXPECT_EQ(PairingError(K::InvalidDeviceId).http_status(), 422u);
  EXPECT_EQ(PairingError(K::Storage).http_status(), 500u);
  EXPECT_EQ(PairingError(K::LoginRefused).http_status(), 502u);
  EXPECT_EQ(PairingError(K::AddressChanged).code(), "address_changed");
  EXPECT_EQ(PairingError::unreachable("").message(),
            "Cannot reach the GX at . Check the GX broker address and that the GX is on.");
  EXPECT_EQ(PairingError::secure_port(8883).message(),
            "The GX issued a token, but its encrypted MQTT port 8883 did not answer. Check that MQTT access "
            "on the GX "
            "is not set to Off, then pair again.");
}

TEST(IssuedTokenReading, Table) {
  struct Case {
    std::string body;
    bool ok;
  };
  // An object may carry extra members, but an array must have exactly two elements, name then
  // password. Repeated members, a non-string password and text after the closing brace are
  // rejected.
  const Case cases[] = {
      {R"({"token_name":"token/evcharger/CV_1","password":"abc","extra":[1]})", true},
      {R"(["token/evcharger/CV_1","abc"])", true},
      {R"({"token_name":"token/evcharger/CV_1"})", false},
      {R"({"token_name":"a","password":"b","password":"c"})", false},
      {R"({"token_name":"a","password":5})", false},
      {R"(["a"])", false},
      {R"(["a","b","c"])", false},
      {R"({"token_name":"a","password":"b"} x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_issued_token(c.body).has_value(), c.ok) << c.body;

  // The name must be "token/evcharger/" plus the device, and the password 1 to 256 characters
  // without a space. "!" and "~" are the first and last printable ASCII characters after the
  // space, so this row covers both ends.
  EXPECT_TRUE(token_fits({"token/evcharger/CV_1", "!~"}, "CV_1"));
  EXPECT_FALSE(token_fits({"token/evcharger/CV_2", "abc"}, "CV_1"));
  EXPECT_FALSE(token_fits({"token/evcharger/CV_1", "a b"}, "CV_1"));
  EXPECT_FALSE(token_fits({"token/evcharger/CV_1", ""}, "CV_1"));
  EXPECT_FALSE(token_fits({"token/evcharger/CV_1", std::string(257, 'x')}, "CV_1"));
  EXPECT_TRUE(token_fits({"token/evcharger/CV_1", std::string(256, 'x')}, "CV_1"));
}

}  // namespace
}  // namespace corvane::gx_broker
