// The GX broker pairing: at most one pairing (an access token the GX issued
// for this charger, the pinned certificate fingerprint and the encrypted
// port), kept in memory and in "gx-pairing.json", and the service the
// configuration, the settings save and the web pairing endpoints reach it
// through. A pairing belongs to one broker host and one device id, and is
// never used for a broker on the loopback address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/effective.hpp"
#include "config/model.hpp"
#include "core/result.hpp"
#include "ports/clock.hpp"
#include "runtime/semaphore.hpp"

namespace corvane::gx_broker {

struct IssuedToken;

struct PairingIdentity {
  std::string host;       // the configured broker host as given
  std::string device_id;  // the configured charger device id
};

// The record of "gx-pairing.json", members in file order.
struct StoredPairing {
  std::string broker_host;  // trimmed, case as typed
  std::string device_id;
  std::string token_name;  // "token/evcharger/" + device id
  std::string password;
  std::uint16_t tls_port = 0;
  std::string certificate_sha256;  // fingerprint text
  std::string paired_at;           // RFC 3339, whole seconds, "Z"

  friend bool operator==(const StoredPairing&, const StoredPairing&) = default;
};

// Pretty JSON with two-space indentation and no final newline.
std::string stored_pairing_text(const StoredPairing& pairing);
// Strict: all seven members, unknown ones ignored, none twice; or an array
// of the seven values in order; nothing but blanks after the value.
Result<StoredPairing, std::string> parse_stored_pairing(std::string_view text);
// The runtime pairing; none when the fingerprint does not parse.
std::optional<config::PairedBroker> paired_broker_from_stored(const StoredPairing& pairing);

struct PairingStatus {
  bool paired = false;
  bool local_broker = false;
  std::string broker_host;
  std::optional<std::uint16_t> tls_port;
  std::optional<std::string> token_name;
  std::optional<std::string> certificate_sha256;
  std::optional<std::string> paired_at;
  std::optional<std::string> connection_error;

  friend bool operator==(const PairingStatus&, const PairingStatus&) = default;
};

class PairingError {
 public:
  enum class Kind {
    LocalBroker,
    InvalidDeviceId,
    WindowClosed,
    Unreachable,  // carries the host text
    Unsupported,
    InvalidResponse,
    SecurePort,  // carries the port
    LoginRefused,
    Storage,
    Busy,
    AddressChanged,
  };

  explicit PairingError(Kind kind) : kind_(kind) {}
  static PairingError unreachable(std::string host) {
    PairingError e(Kind::Unreachable);
    e.host_ = std::move(host);
    return e;
  }
  static PairingError secure_port(std::uint16_t port) {
    PairingError e(Kind::SecurePort);
    e.port_ = port;
    return e;
  }

  Kind kind() const { return kind_; }
  std::string_view code() const;
  unsigned http_status() const;
  std::string message() const;

  friend bool operator==(const PairingError&, const PairingError&) = default;

 private:
  Kind kind_;
  std::string host_;
  std::uint16_t port_ = 0;
};

class PairingService final : public config::MqttPairingPort,
                             public std::enable_shared_from_this<PairingService> {
 public:
  static constexpr std::uint16_t kApiPort = 443;   // the GX's HTTPS token API
  static constexpr std::uint16_t kTlsPort = 8883;  // the GX's encrypted MQTT port

  PairingService(std::filesystem::path path, std::shared_ptr<const ports::Clock> clock,
                 std::shared_ptr<ports::Timer> timer, std::optional<StoredPairing> stored,
                 std::uint16_t api_port = kApiPort, std::uint16_t tls_port = kTlsPort);

  // The runtime pairing for these settings, or none.
  std::optional<config::PairedBroker> current(const PairingIdentity& identity) const;
  // Never fails; the password is never part of it.
  PairingStatus status(const PairingIdentity& identity) const;
  // Pairs with the GX broker of `identity`: token request, probe of the
  // encrypted port (which takes the pin), a real MQTT login through the
  // bridge, then the file and memory. Cancelling it gives the permit back
  // and stores nothing. Runs on a strand.
  boost::asio::awaitable<Result<PairingStatus, PairingError>> pair(PairingIdentity identity);
  // Busy while a pairing runs; Storage when the file cannot be removed.
  Result<void, PairingError> forget();
  // Records the broker settings in use; forgets a pairing they no longer match.
  void set_identity(const PairingIdentity& identity);

  // config::MqttPairingPort.
  std::optional<config::PairedBroker> current(std::string broker_host, std::string device_id) override;
  void set_identity(std::string broker_host, std::string device_id) override;

  std::optional<StoredPairing> match_stored_pairing(const PairingIdentity& identity) const;
  Result<void, PairingError> forget_pairing();

  const std::filesystem::path& path() const { return path_; }

 private:
  boost::asio::awaitable<Result<PairingStatus, PairingError>> after_token(const PairingIdentity& identity,
                                                                          const std::string& host,
                                                                          const std::string& reach,
                                                                          const IssuedToken& token);
  void forget_matching(const PairingIdentity& identity);

  const std::filesystem::path path_;
  const std::shared_ptr<const ports::Clock> clock_;
  const std::shared_ptr<ports::Timer> timer_;
  mutable std::shared_mutex stored_mu_;
  std::optional<StoredPairing> stored_;
  mutable std::shared_mutex identity_mu_;
  std::optional<PairingIdentity> identity_;
  runtime::Semaphore permit_{1};
  const std::uint16_t api_port_;
  const std::uint16_t tls_port_;
};

// Loads "gx-pairing.json" at start-up. Never fails: a missing file means no
// pairing; any other problem is logged and leaves the service without one.
std::shared_ptr<PairingService> load_pairing_file(const std::filesystem::path& path,
                                                  std::shared_ptr<const ports::Clock> clock,
                                                  std::shared_ptr<ports::Timer> timer,
                                                  std::uint16_t api_port = PairingService::kApiPort,
                                                  std::uint16_t tls_port = PairingService::kTlsPort);

}  // namespace corvane::gx_broker
