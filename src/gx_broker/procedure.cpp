// The pairing procedure: token request, probe of the encrypted port (trust on
// first use), MQTT login through a real bridge, storing.
#include <openssl/rand.h>

#include <chrono>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "core/ascii_text.hpp"
#include "core/private_file.hpp"
#include "core/rfc3339.hpp"
#include "gx_broker/bridge.hpp"
#include "gx_broker/endpoint.hpp"
#include "gx_broker/host.hpp"
#include "gx_broker/pairing.hpp"
#include "gx_broker/tls_connect.hpp"
#include "gx_broker/token.hpp"
#include "logging/log.hpp"
#include "mqtt/client.hpp"
#include "net/http_client.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timeout.hpp"

namespace corvane::gx_broker {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Limits of the procedure. A stage 2 attempt gets 5 s and a stage 3 attempt 10 s, with a 1 s pause
// between attempts, and both stages draw on the one 20 s deadline that after_token sets.
constexpr const char* kProcedureLog = "corvane::gx_broker::pairing";
constexpr std::size_t kTokenAnswerCap = 4096;
constexpr auto kTokenConnectLimit = 5s;
constexpr auto kTokenOverallLimit = 10s;
constexpr auto kPortDeadline = 20s;
constexpr auto kProbeLimit = 5s;
constexpr auto kCheckLimit = 10s;
constexpr auto kPause = 1s;

// Accepts 1 to 64 ASCII letters, digits or underscores. request_token puts the id unescaped into a
// form body, so a character such as "&" or "%" must not get past this check: it would change the
// fields being sent.
bool device_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string new_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (auto& x : b) x = static_cast<unsigned char>(std::rand());
  }
  // Sets the version and variant bits of a version 4 UUID and keeps the other bits: 0xAB in byte 6
  // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the groups 8-4-4-4-12, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::string paired_at_text(ports::UtcTime now) {
  return core::format_utc_datetime(std::chrono::floor<std::chrono::seconds>(now));
}

// Why stage 1 failed, and whether pair() must call forget_matching because of it.
struct TokenFailure {
  PairingError error;
  bool forget = false;  // the request may have reached the GX
};

// Stage 1: the token request with a recording pin.
asio::awaitable<Result<IssuedToken, TokenFailure>> request_token(const std::string& host,
                                                                 const std::string& reach,
                                                                 std::uint16_t api_port,
                                                                 const std::string& device_id) {
  // With no expected fingerprint the pin accepts whatever certificate the token API presents.
  auto pin = CertificatePin::create(std::nullopt);
  net::ClientOptions options;
  options.timer = ports::SystemClock::shared();
  options.connect_timeout = kTokenConnectLimit;
  options.timeout = kTokenOverallLimit;
  options.body_cap = kTokenAnswerCap;
  options.trust.system_store = false;
  // The empty check has to come first, because front() on an empty vector is undefined. The lambda
  // holds its own reference to the pin, so the pin lives as long as the client's options do.
  options.certificate_check = [pin](const std::vector<std::string>& chain, std::string_view) {
    return !chain.empty() && pin->check_server_certificate(chain.front());
  };
  net::Client client(std::move(options));
  // A colon marks an IPv6 literal, which needs brackets in a URL; without them its own colons
  // could not be told from the one before the port.
  const bool v6 = reach.find(':') != std::string::npos;
  net::Request request;
  request.method = "POST";
  request.url = fmt::format("https://{}:{}/auth/generate-token/", v6 ? "[" + reach + "]" : reach, api_port);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = fmt::format("role=evcharger&device_id={}", device_id);
  auto response = co_await client.send(std::move(request));
  if (!response) {
    // A connection that was not established, or a URL that was rejected, cannot have delivered the
    // request, so forget stays false. After any other send error the GX may have acted on it.
    const bool forget = !response.error().not_established() && response.error().stage() != net::Stage::Url;
    co_return Err(TokenFailure{PairingError::unreachable(host), forget});
  }
  const int status = response->status();
  // A status other than 200 leaves forget false. From a 200 onwards each failure sets it, since
  // the GX may then have issued a token that was not received or not usable.
  if (status == 403) co_return Err(TokenFailure{PairingError(PairingError::Kind::WindowClosed)});
  if (status == 404) co_return Err(TokenFailure{PairingError(PairingError::Kind::Unsupported)});
  if (status != 200) co_return Err(TokenFailure{PairingError(PairingError::Kind::InvalidResponse)});
  std::string body;
  for (;;) {
    auto chunk = co_await response->read_chunk();
    if (!chunk) {
      // An answer beyond kTokenAnswerCap (4096 bytes) is reported as an invalid response, not as
      // an unreachable host.
      if (chunk.error().stage() == net::Stage::TooLarge) {
        co_return Err(TokenFailure{PairingError(PairingError::Kind::InvalidResponse), true});
      }
      co_return Err(TokenFailure{PairingError::unreachable(host), true});
    }
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    body += *chunk;
  }
  auto token = parse_issued_token(body);
  if (!token || !token_fits(*token, device_id)) {
    co_return Err(TokenFailure{PairingError(PairingError::Kind::InvalidResponse), true});
  }
  co_return std::move(*token);
}

// Stage 2, one attempt: the fingerprint the encrypted port presents when a
// handshake completes.
asio::awaitable<std::optional<Fingerprint>> probe_port(std::string reach, std::uint16_t port) {
  // A new pin for each attempt, so a fingerprint returned here comes from this attempt's own
  // handshake.
  auto pin = CertificatePin::create(std::nullopt);
  auto context = pinned_client_config(pin);
  if (!context) co_return std::nullopt;
  std::shared_ptr<ports::Timer> timer = ports::SystemClock::shared();
  auto connection =
      co_await connect_pinned(reach, port, std::move(*context), timer, kProbeLimit, kProbeLimit);
  // The pin records a certificate before the handshake is finished. Returning nothing here keeps a
  // fingerprint from a handshake that then failed from becoming the stored pin.
  if (!connection) co_return std::nullopt;
  boost::system::error_code ec;
  // The probe only needed the handshake, so the socket is closed directly without a TLS shutdown;
  // the error code overload keeps a failing close from throwing.
  connection->stream->next_layer().close(ec);
  co_return pin->presented_certificate();
}

// Refused means that the broker answered and turned the login down; Failed covers the other ways
// an attempt can end without a login. after_token picks its final error by this difference.
enum class Check { Accepted, Refused, Failed };

// Stage 3, one attempt: an MQTT login with the new token through a bridge.
asio::awaitable<Check> check_token(std::string host, config::PairedBroker pairing,
                                   std::shared_ptr<const ports::Clock> clock,
                                   std::shared_ptr<ports::Timer> timer) {
  auto endpoint = co_await run_bridge_listener(host, 0, pairing);
  if (!endpoint) co_return Check::Failed;
  mqtt::Options options;
  options.version = mqtt::Version::V5;
  // A new client id for each attempt: an MQTT broker drops an existing connection when another one
  // arrives with the same id, so a leftover attempt could otherwise disturb the next.
  options.client_id = "corvane-pairing-" + new_uuid_v4();
  options.host = endpoint->host;
  options.port = endpoint->port;
  options.credentials = mqtt::Credentials{pairing.token_name, pairing.password};
  options.keep_alive = 5s;
  auto [client, loop] = mqtt::make_client(options, 4, clock, timer);
  Check result = Check::Failed;
  for (;;) {
    auto event = co_await loop.poll();
    if (!event) {
      // A refusal can arrive here as a poll error or below as a ConnAck with a non-zero code, and
      // both count as Refused.
      result = event.error().kind == mqtt::ConnectionError::Kind::Refused ? Check::Refused : Check::Failed;
      co_return result;
    }
    if (auto* ack = std::get_if<mqtt::ConnAck>(&*event)) {
      result = ack->code == 0 ? Check::Accepted : Check::Refused;
      break;
    }
  }
  // The extra poll gives the event loop a turn to handle the disconnect. Its outcome is ignored
  // because the result is already settled.
  if (client.disconnect()) (void)co_await loop.poll();
  co_return result;
}

}  // namespace

// Runs the stages in order for one identity. The host and device id are checked before the permit
// is taken, so bad input is reported as such even while another pairing is running.
asio::awaitable<Result<PairingStatus, PairingError>> PairingService::pair(PairingIdentity identity) {
  // Keeps the service alive while the coroutine is suspended, since it uses members after each
  // co_await.
  auto self = shared_from_this();
  const std::string host(trim_ascii_space(identity.host));
  if (host.empty()) co_return Err(PairingError::unreachable(""));
  if (is_loopback_host(host)) co_return Err(PairingError(PairingError::Kind::LocalBroker));
  if (!device_id_ok(identity.device_id)) co_return Err(PairingError(PairingError::Kind::InvalidDeviceId));
  // Only one pairing runs at a time; a second caller gets Busy at once instead of waiting.
  auto permit = permit_.try_acquire();
  if (!permit) co_return Err(PairingError(PairingError::Kind::Busy));
  const auto reach = reachable_host(host);
  if (!reach) co_return Err(PairingError::unreachable(host));

  auto token = co_await request_token(host, *reach, api_port_, identity.device_id);
  if (!token) {
    if (token.error().forget) forget_matching(identity);
    co_return Err(std::move(token).error().error);
  }
  auto done = co_await after_token(identity, host, *reach, *token);
  // By now a token has been issued, so any failure in the later stages leads to forget_matching,
  // whatever its kind. The permit is released only afterwards, so another pairing cannot start in
  // the middle of that cleanup.
  if (!done) forget_matching(identity);
  permit->release();
  if (!done) co_return Err(std::move(done).error());
  co_return status(identity);
}

// Turns an issued token into a stored pairing: learns the certificate of the encrypted port,
// proves the token by a login pinned to that certificate, then writes the file and publishes it in
// stored_. The caller must hold the permit.
asio::awaitable<Result<PairingStatus, PairingError>> PairingService::after_token(
    const PairingIdentity& identity, const std::string& host, const std::string& reach,
    const IssuedToken& token) {
  // One deadline for stages 2 and 3 together, tested only after a failed attempt. Each stage
  // reached therefore gets at least one try, and the total can pass 20 s: a login attempt started
  // at 19 s may run until 29 s.
  const auto deadline = clock_->now_monotonic() + kPortDeadline;

  // Stage 2: the encrypted port answers a handshake; its certificate is the pin.
  Fingerprint fingerprint{};
  for (;;) {
    // The outer limit bounds the whole attempt to 5 s, although probe_port allows 5 s for
    // connecting and another 5 s for the handshake.
    auto probed = co_await runtime::timeout(timer_->sleep(kProbeLimit), probe_port(reach, tls_port_));
    if (probed && *probed) {
      fingerprint = **probed;
      break;
    }
    if (clock_->now_monotonic() >= deadline) co_return Err(PairingError::secure_port(tls_port_));
    co_await timer_->sleep(kPause);
  }

  // Stage 3: the token logs in through a real bridge.
  const config::PairedBroker pairing{token.token_name, token.password, fingerprint, tls_port_};
  for (;;) {
    auto checked =
        co_await runtime::timeout(timer_->sleep(kCheckLimit), check_token(host, pairing, clock_, timer_));
    if (checked && *checked == Check::Accepted) break;
    // Refusals are retried like other failures until the deadline. Only the last attempt decides
    // the error: a refusal followed by a timeout is reported as a secure port problem, not as
    // LoginRefused.
    const bool refused = checked && *checked == Check::Refused;
    if (clock_->now_monotonic() >= deadline) {
      co_return Err(refused ? PairingError(PairingError::Kind::LoginRefused)
                            : PairingError::secure_port(tls_port_));
    }
    co_await timer_->sleep(kPause);
  }

  // Stage 4: storing, unless the broker settings changed meanwhile.
  auto identity_moved = [&] {
    std::shared_lock lk(identity_mu_);
    // With no identity set, nothing counts as moved. Hosts are compared trimmed and without regard
    // to ASCII case, so "GX.local" equals "gx.local", while device ids must match exactly.
    return identity_ && (!ascii_iequals(trim_ascii_space(identity_->host), host) ||
                         identity_->device_id != identity.device_id);
  };
  if (identity_moved()) co_return Err(PairingError(PairingError::Kind::AddressChanged));
  StoredPairing stored{host,
                       identity.device_id,
                       token.token_name,
                       token.password,
                       tls_port_,
                       format_fingerprint(fingerprint),
                       paired_at_text(clock_->now_utc())};
  const std::string text = stored_pairing_text(stored);
  // Path and text are captured by value because the write runs on the blocking pool, where it does
  // not hold up the event loop.
  auto write = [path = path_, text] { return write_private_file(path, text); };
  auto written = co_await runtime::spawn_blocking(std::move(write));
  if (!written) co_return Err(PairingError(PairingError::Kind::Storage));
  {
    // The settings may have changed while the write was awaited, so they are checked again and the
    // new file is removed if they did. The shared lock stays held until stored_ is set, which
    // keeps a change under the exclusive lock from slipping in between. Locks are taken in the
    // order identity_mu_, then stored_mu_.
    std::shared_lock identity_lock(identity_mu_);
    if (identity_ && (!ascii_iequals(trim_ascii_space(identity_->host), host) ||
                      identity_->device_id != identity.device_id)) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
      co_return Err(PairingError(PairingError::Kind::AddressChanged));
    }
    // Logs the host and fingerprint but not the token name or password, and reads `stored` before
    // it is moved from below.
    LOG_INFO(kProcedureLog, "Paired with the GX MQTT broker", logging::text("broker", stored.broker_host),
             logging::text("certificate_sha256", stored.certificate_sha256));
    std::unique_lock stored_lock(stored_mu_);
    stored_ = std::move(stored);
  }
  // Both locks are released by the end of the block above, so status() runs with neither held.
  co_return status(identity);
}

}  // namespace corvane::gx_broker
