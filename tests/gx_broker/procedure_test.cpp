// The pairing procedure against the token API simulator and mosquitto over
// TLS on an address of its own. Loopback broker hosts are refused by design,
// so this binary runs inside a private network namespace (ctest starts it
// through tools/private_net.py) and gives loopback one more address, the GX.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/stat.h>

#include <chrono>

#include "../modbus/io_helpers.hpp"
#include "gx_broker/pairing.hpp"
#include "runtime/task.hpp"
#include "support/async.hpp"
#include "support/cannot_run.hpp"
#include "support/fake_clock.hpp"
#include "support/log_recorder.hpp"
#include "support/sim_process.hpp"
#include "tls_fixtures.hpp"

namespace corvane::gx_broker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TempDir;
using K = PairingError::Kind;

// An address from a range reserved for documentation, so putting it on loopback hides no real
// host.
constexpr const char* kGx = "192.0.2.10";
// The blanks around the host are deliberate: the stored file must hold the trimmed address, and a
// pairing stored under the trimmed address must still count as current for this identity.
const PairingIdentity kIdentity{" 192.0.2.10 ", "CV_1"};

// Whether this process sits in a network namespace with loopback alone,
// where the GX address may be added.
bool gx_address_ready() {
  // The array ends with an entry whose name is null, so a null second name means that "lo" is the
  // only interface. A failed call gives null and counts as not ready.
  struct if_nameindex* all = ::if_nameindex();
  bool only_lo = all && all[0].if_name && std::string(all[0].if_name) == "lo" && !all[1].if_name;
  if (all) ::if_freenameindex(all);
  // Must come before the command below, which would otherwise change the network setup of the host
  // itself.
  if (!only_lo) return false;
  // "replace" also succeeds when the address is already there, so a later test in the same process
  // can run this again.
  testing::ChildProcess add({"ip", "addr", "replace", std::string(kGx) + "/32", "dev", "lo"}, true);
  return add.wait() == 0;
}

using PairResult = Result<PairingStatus, PairingError>;

class PairingProcedure : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gx_address_ready())
      CORVANE_CANNOT_RUN_HERE("needs a private network namespace (run through tools/private_net.py)");
    // Needs the GX address, since mosquitto listens on it. The simulator is started afterwards
    // because its arguments include the broker's password file and process id; mosquitto reads
    // that file again on SIGHUP.
    broker = std::make_unique<testing::TlsMosquitto>(dir, cert, "someone", "else", kGx);
    sim = std::make_unique<testing::SimProcess>(
        std::vector<std::string>{CORVANE_PYTHON, CORVANE_TOKEN_SIM, "--cert", cert.cert.string(), "--key",
                                 cert.key.string(), "--passwd", broker->passwd().string(), "--host", kGx,
                                 "--mosquitto-pid", std::to_string(broker->pid())});
  }

  // Port 0 stands for the real broker's port. Any other value moves only the encrypted connection,
  // while token requests still reach the simulator. The file is loaded here, so a test that wants
  // an old pairing stores it first.
  std::shared_ptr<PairingService> make_service(std::uint16_t tls_port = 0) {
    return load_pairing_file(path, clock, clock, sim->port(), tls_port ? tls_port : broker->port());
  }

  void mode(const std::string& m) { sim->command("mode " + m); }

  // Runs the pairing, moving the fake clock a second at a time while it
  // has not ended (none: the clock stays); gives the result and how many
  // seconds passed.
  std::pair<PairResult, int> run(PairingService& service, int max_seconds = 40) {
    // Network traffic takes real time while the procedure's waits follow the fake clock. Each
    // round therefore gives the I/O 300 ms before it moves the clock by 1 s, so a wait of 20 fake
    // seconds costs about 6 real ones. With max_seconds 0 the pairing has 30 real seconds, and the
    // loop then breaks before its first advance.
    auto pending = testing::start(io, service.pair(kIdentity));
    if (max_seconds == 0)
      testing::run_until(
          io, [&] { return pending->done(); }, 30000ms);
    int seconds = 0;
    while (!testing::run_until(
        io, [&] { return pending->done(); }, 300ms)) {
      if (seconds >= max_seconds) break;
      clock->advance(1s);
      ++seconds;
    }
    if (!pending->done()) {
      ADD_FAILURE() << "pairing did not end";
      // Only a filler for the return type: the test has already been marked as failed.
      return {Err(PairingError(K::Storage)), seconds};
    }
    return {std::move(*pending->value), seconds};
  }

  void store_old_pairing() {
    dir.write("gx-pairing.json", stored_pairing_text(StoredPairing{
                                     "192.0.2.10", "CV_1", "token/evcharger/CV_1", "old-password", 8883,
                                     format_fingerprint(cert.fingerprint), "2025-03-01T09:30:00Z"}));
  }

  testing::LogRecorder log;
  TempDir dir;
  // Built from dir, as cert is, so dir has to stay declared above both.
  std::filesystem::path path = dir / "gx-pairing.json";
  testing::TestCert cert = testing::make_cert(dir, "gx");
  asio::io_context io;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  std::unique_ptr<testing::TlsMosquitto> broker;
  std::unique_ptr<testing::SimProcess> sim;
};

TEST_F(PairingProcedure, PairsStoresTheFileAndAnswersAtOnce) {
  store_old_pairing();
  auto service = make_service();
  // With the clock standing still, the pairing can succeed only if it needs no wait on the fake
  // clock. It also makes paired_at below exactly the clock's starting time.
  auto [result, seconds] = run(*service, 0);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->paired);
  EXPECT_EQ(result->broker_host, kIdentity.host);
  EXPECT_EQ(result->certificate_sha256, format_fingerprint(cert.fingerprint));

  const std::string text = TempDir::read(path);
  auto stored = parse_stored_pairing(text);
  ASSERT_TRUE(stored) << stored.error();
  // The opening brace, a newline and two blanks of indentation take offsets 0 to 3, so broker_host
  // is the first key. The comparisons after it fix the order of the other keys.
  EXPECT_EQ(text.find("\"broker_host\""), 4u);
  EXPECT_LT(text.find("\"device_id\""), text.find("\"token_name\""));
  EXPECT_LT(text.find("\"tls_port\""), text.find("\"certificate_sha256\""));
  EXPECT_LT(text.find("\"certificate_sha256\""), text.find("\"paired_at\""));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(stored->broker_host, "192.0.2.10");
  EXPECT_EQ(stored->token_name, "token/evcharger/CV_1");
  EXPECT_NE(stored->password, "old-password");
  EXPECT_EQ(stored->tls_port, broker->port());
  EXPECT_EQ(stored->paired_at, "2024-05-01T12:00:00Z");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds the password in plain text, so only its owner may read it. The mask drops the
  // file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto current = service->current(kIdentity);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->password, stored->password);
  EXPECT_EQ(current->certificate_sha256, cert.fingerprint);
  EXPECT_EQ(log.count({"INFO", "Paired with the GX MQTT broker", format_fingerprint(cert.fingerprint)}), 1u);
  EXPECT_EQ(log.count({"INFO", "GX MQTT connected over TLS"}), 1u);
  // The password must not reach any log line, not even those that report success.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(stored->password), std::string::npos) << line;
}

TEST_F(PairingProcedure, TokenAnswersBeforeAndAfterTheTokenWasIssued) {
  struct Case {
    const char* mode;
    std::optional<K> error;  // none: pairs
    bool old_pairing_kept;
  };
  // The first three answers end the run with the old pairing kept in memory and on disk. From
  // "wrong-name" on, a failed run drops both. The two sizes mark the limit: 4096 still pairs, 4097
  // is refused.
  const Case cases[] = {
      {"403", K::WindowClosed, true},
      {"404", K::Unsupported, true},
      {"500", K::InvalidResponse, true},
      {"wrong-name", K::InvalidResponse, false},
      {"blank-password", K::InvalidResponse, false},
      {"size4097", K::InvalidResponse, false},
      {"size4096", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Written again for each row, and loaded by a new service, because the row before may have
    // removed or replaced the file.
    store_old_pairing();
    auto service = make_service();
    mode(c.mode);
    auto [result, seconds] = run(*service);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), *c.error);
      EXPECT_EQ(service->current(kIdentity).has_value(), c.old_pairing_kept);
      EXPECT_EQ(std::filesystem::exists(path), c.old_pairing_kept);
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_NE(service->current(kIdentity)->password, "old-password");
    }
  }
}

TEST_F(PairingProcedure, PreconditionsRefuseBeforeAnyRequest) {
  auto service = make_service();
  struct Case {
    PairingIdentity identity;
    PairingError error;
  };
  // A host of blanks is reported as an empty one, so trimming comes first. The bracketed IPv6
  // loopback is recognised as local, whereas brackets around an IPv4 address make the host
  // unreachable.
  const Case cases[] = {
      {{"   ", "CV_1"}, PairingError::unreachable("")},
      {{"localhost", "CV_1"}, PairingError(K::LocalBroker)},
      {{"[::1]", "CV_1"}, PairingError(K::LocalBroker)},
      {{kGx, std::string(65, 'a')}, PairingError(K::InvalidDeviceId)},
      {{kGx, "CV-1"}, PairingError(K::InvalidDeviceId)},
      {{kGx, ""}, PairingError(K::InvalidDeviceId)},
      {{"gx host", "CV_1"}, PairingError::unreachable("gx host")},
      {{"[192.0.2.10]", "CV_1"}, PairingError::unreachable("[192.0.2.10]")},
  };
  for (const auto& c : cases) {
    auto r = testing::run_sync(io, service->pair(c.identity));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << c.identity.host << "/" << c.identity.device_id;
  }
  // The simulator is new for this test, so a count of 0 shows that none of these identities led to
  // a token request.
  EXPECT_EQ(sim->command("count"), std::vector<std::string>{"0"});
}

TEST_F(PairingProcedure, AClosedEncryptedPortFailsAfterTwentySeconds) {
  store_old_pairing();
  // Nothing was started on this port, while the token API still answers. The failure therefore
  // comes after the token was issued, and the old pairing is lost.
  auto service = make_service(testing::free_port());
  auto [result, seconds] = run(*service);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), K::SecurePort);
  // Never before the deadline; later only by the seconds the driving loop
  // moved the clock while an attempt was still under way.
  EXPECT_GE(seconds, 20);
  EXPECT_LE(seconds, 30);
  EXPECT_FALSE(service->current(kIdentity));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PairingProcedure, ABrokerThatRefusesTheTokenGivesLoginRefused) {
  auto service = make_service();
  // The token is issued, but the broker does not accept it as a login. Unlike the closed port, TLS
  // itself works here, and the run still goes on to the deadline before it reports the refusal.
  mode("no-login");
  auto [result, seconds] = run(*service);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), K::LoginRefused);
  EXPECT_GE(seconds, 20);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PairingProcedure, ChangedSettingsDuringTheCheckGiveAddressChanged) {
  store_old_pairing();
  auto service = make_service();
  mode("no-login");
  auto pending = testing::start(io, service->pair(kIdentity));
  // The first failed TLS attempt in the log shows that the run is past the token request and
  // inside its check. Changing the settings earlier would test another step.
  ASSERT_TRUE(testing::run_until(
      io,
      [&] {
        return log.count({"WARN", "GX MQTT over TLS failed"}) > 0;
      },
      10000ms));
  service->set_identity({"192.0.2.11", "CV_1"});
  EXPECT_FALSE(service->current(kIdentity));  // the old pairing is gone at once
  // From here on the broker accepts the login, so the check could succeed. The result must still
  // be AddressChanged, and nothing may be stored for the address that was left.
  sim->command("register");
  // 25 steps of one second go past the twenty-second deadline, so the run has to end in this loop
  // either way.
  for (int i = 0; i < 25 && !pending->done(); ++i) {
    clock->advance(1s);
    testing::run_until(
        io, [&] { return pending->done(); }, 300ms);
  }
  ASSERT_TRUE(pending->done());
  ASSERT_FALSE(*pending->value);
  EXPECT_EQ(pending->value->error().kind(), K::AddressChanged);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PairingProcedure, OneRunAtATimeAndAnAbandonedRunFreesThePermit) {
  store_old_pairing();
  auto service = make_service();
  mode("no-login");
  // Spawned as a task because the test needs a handle that can abort it. The clock is not moved in
  // this test, so the run stays in its check.
  auto first = runtime::spawn(io.get_executor(), service->pair(kIdentity));
  ASSERT_TRUE(testing::run_until(
      io,
      [&] {
        return log.count({"WARN", "GX MQTT over TLS failed"}) > 0;
      },
      10000ms));
  auto second = testing::run_sync(io, service->pair(kIdentity));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), K::Busy);
  // Forgetting is refused as well while a pairing runs, so it cannot remove the file under a run
  // in progress.
  auto forgotten = service->forget();
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error().kind(), K::Busy);

  first.abort();
  // The abort takes effect only as the io_context runs. The permit is free once the task has
  // finished, and forget succeeds only then.
  ASSERT_TRUE(testing::run_until(io, [&] { return first.is_finished(); }));
  EXPECT_TRUE(service->forget());
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace corvane::gx_broker
