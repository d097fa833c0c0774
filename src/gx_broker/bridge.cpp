/*
 * Lets a local client speak plain TCP to a GX broker that is reached over TLS with a pinned
 * certificate. run_bridge_listener opens a loopback port and returns it as the endpoint; each
 * connection accepted there gets its own bridge_session, which connects to the GX and copies bytes
 * both ways until one side ends. Outcomes go into a process-wide registry under the target's
 * identifier, where bridge_status_message reads them. The guard in the endpoint owns the listener
 * task, and that task owns its sessions, so dropping the guard ends them all.
 */
#include "gx_broker/bridge.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/ascii_text.hpp"
#include "core/digest.hpp"
#include "gx_broker/endpoint.hpp"
#include "gx_broker/host.hpp"
#include "gx_broker/tls_connect.hpp"
#include "logging/log.hpp"
#include "runtime/listen.hpp"
#include "runtime/task.hpp"

namespace corvane::gx_broker {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr const char* kBridgeLog = "corvane::gx_broker::bridge";
constexpr std::size_t kCopyBuffer = 8192;
constexpr auto kConnectLimit = 10s;
constexpr auto kHandshakeLimit = 10s;

// The mutex guards the map. A missing key means no outcome so far, while a key with an empty value
// means that the last recorded outcome was a connection.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::optional<std::string>> outcomes;  // identifier -> failure message
};

// The object is deliberately not destroyed, so a session still ending during static destruction
// finds a valid mutex and map.
Registry& registry() {
  static Registry* r = new Registry();  // lives until the process ends
  return *r;
}

// Errors are dropped because both directions and the session close the same sockets, and the later
// calls find them closed already. Closing also ends a read still waiting on that socket.
void close_quietly(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// Local client to GX: everything unchanged. Either direction closes both
// connections when it ends, so that the other one ends too.
asio::awaitable<void> copy_up(tcp::socket& local, TlsStream& remote) {
  std::array<char, kCopyBuffer> buf;
  for (;;) {
    auto [ec, n] = co_await local.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // The next read waits until the whole block is written, so a slow GX slows the client down
    // instead of filling memory.
    auto [wec, written] =
        co_await asio::async_write(remote, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (wec) break;
  }
  // Closes the TCP socket below the TLS layer, which does not wait for a closing exchange with the
  // GX.
  close_quietly(remote.next_layer());
  close_quietly(local);
}

// GX to local client: the first four bytes tell whether a CONNACK accepted
// the token; then everything unchanged.
asio::awaitable<void> copy_down(TlsStream& remote, tcp::socket& local, const BridgeTarget& target) {
  std::array<char, kCopyBuffer> buf;
  auto [ec, n] = co_await asio::async_read(remote, asio::buffer(buf.data(), 4), asio::transfer_exactly(4),
                                           asio::as_tuple(asio::use_awaitable));
  if (ec || n < 4) {
    close_quietly(remote.next_layer());
    close_quietly(local);
    co_return;
  }
  const auto b0 = static_cast<std::uint8_t>(buf[0]);
  const auto b1 = static_cast<std::uint8_t>(buf[1]);
  const auto code = static_cast<std::uint8_t>(buf[3]);
  // An MQTT CONNACK starts with 0x20, and a length below 0x80 takes one byte, which puts the code
  // in the fourth: 20 02 00 00 is an acceptance, 20 02 00 05 is recorded as a refusal with 0x05.
  // Other openings record nothing and are just passed on.
  if (b0 == 0x20 && b1 < 0x80) {
    if (code == 0) {
      record_bridge_status(target, BridgeOutcome::connected());
    } else {
      record_bridge_status(target, BridgeOutcome::failed(std::string(kBridgeMessageRefused),
                                                         fmt::format("CONNACK code 0x{:02x}", code)));
    }
  }
  // The four bytes already read must reach the client first, so the loop writes before it reads.
  std::size_t pending = 4;
  for (;;) {
    auto [wec, written] = co_await asio::async_write(local, asio::buffer(buf.data(), pending),
                                                     asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (wec) break;
    auto [rec, got] = co_await remote.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    pending = got;
  }
  close_quietly(remote.next_layer());
  close_quietly(local);
}

asio::awaitable<void> bridge_session(tcp::socket local, std::shared_ptr<const BridgeTarget> target) {
  using namespace asio::experimental::awaitable_operators;
  const std::string unreachable = bridge_message_unreachable(target->tls_port);
  // Ends a session that failed before copying began: the reason is recorded, and closing the local
  // socket shows the client a lost connection.
  auto fail = [&](std::string_view message, std::string detail) {
    record_bridge_status(*target, BridgeOutcome::failed(std::string(message), std::move(detail)));
    close_quietly(local);
  };

  auto pin = CertificatePin::create(target->certificate_sha256);
  auto context = pinned_client_config(pin);
  if (!context) co_return fail(unreachable, context.error());
  const auto host = reachable_host(target->host);
  if (!host) co_return fail(unreachable, "invalid host " + strip_brackets(target->host));

  std::shared_ptr<ports::Timer> timer = ports::SystemClock::shared();
  auto connection = co_await connect_pinned(*host, target->tls_port, std::move(*context), timer,
                                            kConnectLimit, kHandshakeLimit);
  if (!connection) {
    const auto& failure = connection.error();
    // A timeout during the handshake counts as unreachable too; just a handshake that failed by
    // itself is examined for its certificate below.
    if (failure.stage != TlsConnectFailure::Stage::Handshake || failure.timed_out) {
      co_return fail(unreachable, failure.text);
    }
    // The pin object is shared with the TLS context and keeps what the GX presented, which
    // separates a different certificate from other TLS errors.
    const auto presented = pin->presented_certificate();
    if (presented && *presented != target->certificate_sha256) {
      co_return fail(kBridgeMessageOtherCertificate,
                     fmt::format("presented certificate {}, paired {}", format_fingerprint(*presented),
                                 format_fingerprint(target->certificate_sha256)));
    }
    co_return fail(kBridgeMessageTlsFailed, failure.text);
  }

  TlsStream& remote = *connection->stream;
  // The first direction to finish cancels the other, and both have ended before the sockets and
  // the stream they refer to go out of scope.
  co_await (copy_up(local, remote) || copy_down(remote, local, *target));
  close_quietly(remote.next_layer());
  close_quietly(local);
}

asio::awaitable<void> serve_bridge_connections(tcp::acceptor acceptor,
                                               std::shared_ptr<const BridgeTarget> target) {
  const auto ex = runtime::base_executor(co_await asio::this_coro::executor);
  std::vector<runtime::JoinHandle<void>> sessions;
  for (;;) {
    auto accepted = co_await runtime::accept_cloexec(acceptor, ex);
    if (accepted.ec) co_return;  // the task set goes with the frame, cancelling every session
    auto& socket = accepted.socket;
    boost::system::error_code ignored;
    // MQTT packets are often small, and without this they could be held back to be merged. A
    // failure affects timing alone, so it is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    // Handles of ended sessions are removed at each new connection, which keeps the list from
    // growing with every reconnect.
    std::erase_if(sessions, [](const runtime::JoinHandle<void>& h) { return h.is_finished(); });
    sessions.push_back(runtime::spawn(ex, bridge_session(std::move(socket), target)));
  }
}

}  // namespace

struct BridgeGuard::Listener {
  runtime::JoinHandle<void> task;  // aborted when dropped
};

// These members are defined here because deleting through the unique_ptr needs the complete
// Listener type.
BridgeGuard::BridgeGuard(std::unique_ptr<Listener> listener) : listener_(std::move(listener)) {}
BridgeGuard::BridgeGuard(BridgeGuard&&) noexcept = default;
BridgeGuard& BridgeGuard::operator=(BridgeGuard&&) noexcept = default;
BridgeGuard::~BridgeGuard() = default;

std::string bridge_message_unreachable(std::uint16_t tls_port) {
  return fmt::format(
      "The GX did not answer on its encrypted MQTT port {}. Check that the GX is on and that its MQTT access "
      "is not off.",
      tls_port);
}

// The password enters as the first 16 hex digits of its hash, so a changed password gets a fresh
// status entry. Host "GX" with port 8883 gives "gx:8883/" followed by those digits.
std::string bridge_identifier(std::string_view host, std::uint16_t port, std::string_view password) {
  std::string out = ascii_lower(host);
  out += fmt::format(":{}/", port);
  out += sha256_hex(password).substr(0, 16);
  return out;
}

void record_bridge_status(const BridgeTarget& target, const BridgeOutcome& outcome) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.outcomes.find(target.identifier);
  // Logs changes alone: a client that retries and is refused three times causes one warning, and
  // the next success one info line. The lock covers the comparison and the update, so parallel
  // sessions cannot both log the same change.
  if (it != r.outcomes.end() && it->second == outcome.message) return;
  const std::string broker = fmt::format("{}:{}", target.host, target.tls_port);
  if (!outcome.message) {
    LOG_INFO(kBridgeLog, "GX MQTT connected over TLS", logging::text("broker", broker));
  } else {
    LOG_WARN(kBridgeLog, fmt::format("GX MQTT over TLS failed: {}", *outcome.message),
             logging::text("broker", broker), logging::text("detail", outcome.detail));
  }
  r.outcomes[target.identifier] = outcome.message;
}

std::optional<std::string> bridge_status_message(const std::string& identifier) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.outcomes.find(identifier);
  // An unknown identifier and a connected bridge both give no message; the caller sees a failure
  // text or nothing.
  if (it == r.outcomes.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<AppResult<BrokerEndpoint>> run_bridge_listener(std::string host, std::uint16_t port,
                                                               std::optional<config::PairedBroker> pairing) {
  BrokerEndpoint endpoint;
  std::string trimmed(trim_ascii_space(host));
  // Without a pairing the client connects to the broker directly, with no listener, guard or
  // credentials set here.
  if (!pairing) {
    endpoint.host = std::move(trimmed);
    endpoint.port = port;
    co_return endpoint;
  }
  auto target = std::make_shared<BridgeTarget>();
  // Must come before the move in the next statement, which leaves `trimmed` without a reliable
  // value.
  target->identifier = bridge_identifier(trimmed, pairing->tls_port, pairing->password);
  target->host = std::move(trimmed);
  target->certificate_sha256 = pairing->certificate_sha256;
  target->tls_port = pairing->tls_port;

  const auto ex = runtime::base_executor(co_await asio::this_coro::executor);
  // Port 0 lets the system choose a free port. It is read back from the acceptor before that is
  // moved into the task, and the loopback address keeps the listener local to this machine.
  auto acceptor = runtime::bind_listener(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (!acceptor) {
    co_return Err(
        AppError::io(fmt::format("cannot open the GX broker bridge: {}", acceptor.error().message())));
  }
  boost::system::error_code ec;
  const auto local = acceptor->local_endpoint(ec);
  if (ec) co_return Err(AppError::io(fmt::format("cannot open the GX broker bridge: {}", ec.message())));
  auto listener = std::make_unique<BridgeGuard::Listener>();
  listener->task = runtime::spawn(ex, serve_bridge_connections(std::move(*acceptor), std::move(target)));
  endpoint.host = "127.0.0.1";
  endpoint.port = local.port();
  endpoint.credentials = mqtt::Credentials{pairing->token_name, pairing->password};
  // The endpoint must be kept for as long as its port is in use, because the listener task is
  // aborted with the guard.
  endpoint.guard.emplace(std::move(listener));
  co_return endpoint;
}

}  // namespace corvane::gx_broker
