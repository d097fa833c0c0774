/*
 * Opens TLS connections on which a CertificatePin alone judges the server certificate.
 * pinned_client_config builds the OpenSSL context and installs verify_with_pin with a raw pointer
 * to the pin; connect_pinned then connects and shakes hands, and the callback runs inside that
 * handshake. A refusal comes back through the verify result kept in the SSL object, which
 * tls_error_text turns into the failure text. The context owns the pin and has to outlive the
 * stream, so a success hands both to the caller together.
 */
#include "gx_broker/tls_connect.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gx_broker/host.hpp"
#include "runtime/connect.hpp"
#include "runtime/timeout.hpp"

namespace corvane::gx_broker {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Takes the place of OpenSSL's whole chain verification, so issuer, name and dates are not looked
// at. Returning 0 fails the handshake, and the error set on the store explains why.
int verify_with_pin(X509_STORE_CTX* store, void* arg) {
  auto* pin = static_cast<CertificatePin*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!pin || !leaf) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  unsigned char* der = nullptr;
  // Because der starts out null, i2d_X509 allocates the buffer itself, and it has to be released
  // with OPENSSL_free once the pin has hashed it.
  const int n = i2d_X509(leaf, &der);
  if (n <= 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  const bool ok = pin->check_server_certificate(
      std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  if (!ok) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return ok ? 1 : 0;
}

std::string tls_error_text(const boost::system::error_code& ec, SSL* ssl) {
  if (ssl) {
    // The verify result comes first because it names the certificate as the cause, where the error
    // code would give only a general handshake failure.
    const long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) return std::string("invalid peer certificate: ") + X509_verify_cert_error_string(v);
  }
  std::string s = ec.message();
  return s.empty() ? std::string("TLS error") : s;
}

}  // namespace

PinnedContext::PinnedContext(std::shared_ptr<CertificatePin> p)
    : pin(std::move(p)), ssl(ssl::context::tls_client) {}

Result<std::shared_ptr<PinnedContext>, std::string> pinned_client_config(
    std::shared_ptr<CertificatePin> pin) {
  std::shared_ptr<PinnedContext> ctx;
  // Creating the Asio context throws on failure; the exception is turned into an error result
  // here.
  try {
    ctx = std::make_shared<PinnedContext>(std::move(pin));
  } catch (const boost::system::system_error& e) {
    return Err(std::string(e.what()));
  }
  SSL_CTX* native = ctx->ssl.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // SSL_VERIFY_PEER is what makes a refusal by the callback end the handshake; with verification
  // off a client would carry on regardless.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  // OpenSSL keeps only the raw pointer, which stays valid because ctx holds the pin.
  SSL_CTX_set_cert_verify_callback(native, verify_with_pin, ctx->pin.get());
  return ctx;
}

asio::awaitable<Result<TlsConnection, TlsConnectFailure>> connect_pinned(
    std::string host, std::uint16_t port, std::shared_ptr<PinnedContext> context,
    std::shared_ptr<ports::Timer> timer, std::chrono::milliseconds connect_limit,
    std::chrono::milliseconds handshake_limit) {
  using Stage = TlsConnectFailure::Stage;
  auto ex = co_await asio::this_coro::executor;
  auto stream = std::make_unique<TlsStream>(ex, context->ssl);

  // TCP: resolve when needed, then each address in turn.
  auto tcp_connect = [&]() -> asio::awaitable<boost::system::error_code> {
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    // An IP literal is used as it stands; only a host that does not parse as an address goes to
    // the resolver.
    const auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      endpoints.emplace_back(addr, port);
    } else {
      tcp::resolver resolver(ex);
      auto [rec, results] =
          co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
      if (rec) co_return rec;
      for (const auto& r : results) endpoints.push_back(r.endpoint());
      if (endpoints.empty()) co_return asio::error::host_not_found;
    }
    boost::system::error_code last;
    for (const auto& ep : endpoints) {
      last = co_await runtime::connect_cloexec(stream->next_layer(), ep);
      if (!last) co_return last;
    }
    // When no address could be connected, the error of the last one tried is returned.
    co_return last;
  };
  // The limit covers name resolution and all addresses together, not each address.
  auto connected = co_await runtime::timeout(timer->sleep(connect_limit), tcp_connect());
  if (!connected) co_return Err(TlsConnectFailure{Stage::Connect, "connection timed out", true});
  if (*connected) co_return Err(TlsConnectFailure{Stage::Connect, connected->message()});
  // Failing to switch off Nagle's algorithm costs only latency, so it does not fail the
  // connection.
  boost::system::error_code ignored;
  stream->next_layer().set_option(tcp::no_delay(true), ignored);

  SSL* native = stream->native_handle();
  if (!is_ip_literal(host)) SSL_set_tlsext_host_name(native, host.c_str());
  auto handshake = [&]() -> asio::awaitable<boost::system::error_code> {
    auto [ec] =
        co_await stream->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  auto shaken = co_await runtime::timeout(timer->sleep(handshake_limit), handshake());
  if (!shaken) co_return Err(TlsConnectFailure{Stage::Handshake, "TLS handshake timed out", true});
  if (*shaken) co_return Err(TlsConnectFailure{Stage::Handshake, tls_error_text(*shaken, native)});
  co_return TlsConnection{std::move(context), std::move(stream)};
}

}  // namespace corvane::gx_broker
