/*
 * Checks the text form of a certificate fingerprint and what a certificate pin does during real
 * TLS handshakes. The fixture serves an already expired certificate with openssl s_server on a
 * loopback port; its tests connect through a client context built from a pin and then ask that
 * same pin which certificate was presented. A pin created without a fingerprint records, one
 * created with a fingerprint enforces. The last test connects where nothing was started, so no
 * handshake takes place and the pin stays empty.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "gx_broker/pin.hpp"
#include "gx_broker/tls_connect.hpp"
#include "support/async.hpp"
#include "tls_fixtures.hpp"

namespace corvane::gx_broker {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

TEST(Fingerprint, TextFormAndParsing) {
  Fingerprint fp{};
  fp[0] = 0x00;
  fp[1] = 0x0A;
  fp[2] = 0xFF;
  fp[31] = 0x3F;
  const std::string text = format_fingerprint(fp);
  // 32 bytes of two digits and 31 separators make 64 + 31 = 95 characters. Byte 31 starts at 31 *
  // 3 = 93, so the text from 92 on begins with the colon before it.
  EXPECT_EQ(text.size(), 95u);
  EXPECT_EQ(text.substr(0, 9), "00:0A:FF:");
  EXPECT_EQ(text.substr(92), ":3F");
  EXPECT_EQ(parse_fingerprint(text), fp);

  std::string lower = text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_fingerprint(lower), fp);

  const std::string refused[] = {
      "",
      "00:0A",
      text.substr(3),          // 31 parts
      text + ":00",            // 33 parts
      text + ":",              // trailing ":"
      "000" + text.substr(2),  // first part of three characters
      "0" + text.substr(2),    // first part of one character
      "G0" + text.substr(2),   // not hexadecimal
      " " + text,              // a blank around it
      text + " ",
  };
  for (const auto& t : refused) EXPECT_FALSE(parse_fingerprint(t)) << '"' << t << '"';
}

// The pin against openssl s_server: recording accepts anything and records
// it, enforcing refuses another certificate and still records it.
class PinAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
    cert = testing::make_cert(dir, "gx-expired", true);
    port = testing::free_port();
    server = std::make_unique<ChildProcess>(
        std::vector<std::string>{"openssl", "s_server", "-quiet", "-accept",
                                 "127.0.0.1:" + std::to_string(port), "-cert", cert.cert.string(), "-key",
                                 cert.key.string()},
        true);
    // The process is spawned before it listens, so the port is polled. Running out of time is a
    // fatal failure in SetUp, which keeps the test body from running.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!testing::port_accepts(port)) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "openssl s_server did not start";
      std::this_thread::sleep_for(20ms);
    }
  }

  Result<TlsConnection, TlsConnectFailure> connect(const std::shared_ptr<CertificatePin>& pin) {
    auto context = pinned_client_config(pin);
    EXPECT_TRUE(context);
    return testing::run_sync(
        io, connect_pinned("127.0.0.1", port, *context, ports::SystemClock::shared(), 5s, 5s));
  }

  // Declared before the server, so it is destroyed after it and the certificate files outlast the
  // server object.
  TempDir dir;
  testing::TestCert cert;
  std::uint16_t port = 0;
  std::unique_ptr<ChildProcess> server;
  boost::asio::io_context io;
};

TEST_F(PinAgainstServer, RecordingAcceptsAnExpiredCertificateAndRecordsIt) {
  auto pin = CertificatePin::create(std::nullopt);
  EXPECT_FALSE(pin->presented_certificate());
  auto connection = connect(pin);
  ASSERT_TRUE(connection) << connection.error().text;
  EXPECT_EQ(pin->presented_certificate(), cert.fingerprint);
}

TEST_F(PinAgainstServer, EnforcingAcceptsTheMatchAndRefusesAnotherButRecordsIt) {
  auto matching = CertificatePin::create(cert.fingerprint);
  auto accepted = connect(matching);
  ASSERT_TRUE(accepted) << accepted.error().text;

  Fingerprint other = cert.fingerprint;
  // One flipped bit in the middle: bytes 0 to 16 still match, so comparing only a prefix would
  // accept this certificate.
  other[17] ^= 0x01;
  auto pin = CertificatePin::create(other);
  auto refused = connect(pin);
  ASSERT_FALSE(refused);
  // The TCP connection succeeded and the 5 s limit did not pass: the refusal comes from the
  // certificate check itself.
  EXPECT_EQ(refused.error().stage, TlsConnectFailure::Stage::Handshake);
  EXPECT_FALSE(refused.error().timed_out);
  EXPECT_EQ(pin->presented_certificate(), cert.fingerprint);
}

TEST(PinWithoutServer, AFailedConnectLeavesNothingRecorded) {
  boost::asio::io_context io;
  auto pin = CertificatePin::create(std::nullopt);
  auto context = pinned_client_config(pin);
  ASSERT_TRUE(context);
  auto r = testing::run_sync(
      io, connect_pinned("127.0.0.1", testing::free_port(), *context, ports::SystemClock::shared(), 5s, 5s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, TlsConnectFailure::Stage::Connect);
  EXPECT_FALSE(pin->presented_certificate());
}

}  // namespace
}  // namespace corvane::gx_broker
