/*
 * Turns URL text into checked parts and opens the connection to the host they name.
 * Client::Impl::establish gets the shared TLS context through prepare, then resolves, connects and
 * shakes hands on a Link while a Watchdog runs. Two limits can abort that Link, the connect limit
 * armed here and the caller's overall one, so a failure is named by looking at both flags before
 * the error code. The SSL object points back at its Link for the certificate hook, so a Link has
 * to stay at one address while its stream is in use.
 */
#include "net/connector.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ascii_text.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/connect.hpp"

namespace corvane::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

}  // namespace

std::string describe_request(std::string_view method, std::string_view url) {
  // Everything from the first "?" or "#" is left out of the text that error messages carry;
  // without either, npos keeps the whole URL.
  const auto cut = url.find_first_of("?#");
  return fmt::format("{} {}", method, url.substr(0, cut));
}

std::optional<std::string> url_host(std::string_view url) {
  const auto scheme = ascii_lower(url.substr(0, url.find("://")));
  // The parser accepts one scheme family per call, so the scheme picks it first; an unknown scheme
  // takes the HTTP branch and is refused there.
  auto u = detail::parse_url(url, scheme == "ws" || scheme == "wss");
  if (!u) return std::nullopt;
  return u->host;
}

std::optional<std::string> url_destination(std::string_view url) {
  auto u = detail::parse_url(url, false);
  if (!u) return std::nullopt;
  std::string_view target = u->target;
  const auto query = target.find('?');
  std::string_view path = target.substr(0, query);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  return fmt::format("{}://{}:{}{}{}", u->tls ? "https" : "http", host, u->port, path,
                     query == std::string_view::npos ? std::string_view{} : target.substr(query));
}

namespace detail {

Result<Url, std::string> parse_url(std::string_view url, bool websocket) {
  Url out;
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return Err(std::string("URL has no scheme"));
  const std::string scheme = ascii_lower(url.substr(0, colon));
  if (scheme == (websocket ? "wss" : "https")) {
    out.tls = true;
  } else if (scheme != (websocket ? "ws" : "http")) {
    return Err(fmt::format("URL scheme {} is not supported", scheme));
  }
  std::string_view rest = url.substr(colon + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return Err(std::string("URL carries credentials"));
  std::string_view host;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Err(std::string("URL has an unclosed IPv6 literal"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Err(std::string("URL has a malformed authority"));
      port_text = after.substr(1);
    }
    boost::system::error_code ec;
    auto addr = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return Err(std::string("URL has a malformed IPv6 literal"));
    // Printing the parsed address back gives one spelling per address, so "2001:DB8:0::1" is
    // stored as "2001:db8::1".
    out.host = addr.to_string();
    out.host_is_ip = true;
  } else {
    const auto c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) port_text = authority.substr(c + 1);
    boost::system::error_code ec;
    // Failing to parse as IPv4 is no error here: it marks the host as a name, to be lower-cased
    // and resolved later.
    auto addr = asio::ip::make_address_v4(std::string(host), ec);
    out.host_is_ip = !ec;
    out.host = out.host_is_ip ? addr.to_string() : ascii_lower(host);
  }
  if (out.host.empty()) return Err(std::string("URL has no host"));
  for (char ch : out.host) {
    // Spaces and control bytes would break the Host header line. The cast keeps bytes from 0x80 up
    // from comparing as negative. A "%" passes only in an address, where it introduces an IPv6
    // scope.
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == '/' || ch == '\\' || ch == '%') {
      if (!(out.host_is_ip && ch == '%')) return Err(std::string("URL has a malformed host"));
    }
  }
  out.port = out.tls ? 443 : 80;
  bool explicit_port = false;
  if (!port_text.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
    // The end pointer has to reach the end of the text, or "80x" would pass as 80. An empty port,
    // as in "host:", never gets here and keeps the default.
    if (ec != std::errc{} || p != port_text.data() + port_text.size() || v == 0 || v > 65535) {
      return Err(std::string("URL has a malformed port"));
    }
    out.port = static_cast<std::uint16_t>(v);
    explicit_port = out.port != (out.tls ? 443 : 80);
  }
  out.host_header =
      out.host_is_ip && out.host.find(':') != std::string::npos ? "[" + out.host + "]" : out.host;
  if (explicit_port) out.host_header += fmt::format(":{}", out.port);
  const auto frag = tail.find('#');
  tail = tail.substr(0, frag);
  if (tail.empty() || tail.front() == '?') {
    out.target = "/" + std::string(tail);
  } else {
    out.target = std::string(tail);
  }
  // The target goes into the request line as it stands, where a space or line break would end it
  // early.
  for (char ch : out.target) {
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f)
      return Err(std::string("URL has a malformed path"));
  }
  return out;
}

namespace {

asio::awaitable<void> watch(std::shared_ptr<Watchdog::State> st, std::shared_ptr<ports::Timer> timer,
                            std::chrono::milliseconds d) {
  co_await timer->sleep(d);
  if (st->done) co_return;
  st->fired = true;
  // Both flags are set before the callback runs, so a disarm() from inside it finds the watch
  // already finished and cancels nothing.
  st->done = true;
  auto fire = std::move(st->on_fire);
  st->on_fire = nullptr;
  if (fire) fire();
}

}  // namespace

// Arming again replaces a running watch: the old one is disarmed, and fired() then reports on the
// new one alone.
void Watchdog::arm(const asio::any_io_executor& ex, std::shared_ptr<ports::Timer> timer,
                   std::chrono::milliseconds d, std::function<void()> on_fire) {
  disarm();
  state_ = std::make_shared<State>();
  state_->on_fire = std::move(on_fire);
  auto st = state_;
  // The completion handler holds the State because the cancellation slot lives in its signal,
  // which has to outlast the coroutine. It also swallows the exception a cancelled sleep may end
  // with.
  asio::co_spawn(ex, watch(st, std::move(timer), d),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) {}));
}

void Watchdog::disarm() {
  if (!state_) return;
  auto st = std::move(state_);
  // Saved because the State is given up here, while callers still ask fired() after disarming.
  fired_copy_ = st->fired;
  if (!st->done) {
    // Set before the signal goes out: a sleep that has already ended can no longer be cancelled,
    // and its coroutine then sees done and leaves without firing.
    st->done = true;
    st->on_fire = nullptr;
    st->signal.emit(asio::cancellation_type::terminal);
  }
}

// Works at every stage of set-up, since the socket moves from raw into plain or tls as the
// connection advances. Operations pending on the closed socket complete with an error, which wakes
// the coroutine waiting on them.
void Link::abort() {
  boost::system::error_code ec;
  resolver.cancel();
  if (raw.is_open()) raw.close(ec);
  if (plain) plain->socket().close(ec);
  if (tls) tls->next_layer().socket().close(ec);
}

tcp::socket& Link::socket() {
  if (tls) return tls->next_layer().socket();
  if (plain) return plain->socket();
  return raw;
}

namespace {

// Our slot in an SSL object (Asio keeps its own verify callback in the app
// data slot).
int link_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Stands in for OpenSSL's own chain verification during the handshake. With a hook, its answer
// alone decides, so it receives the host as well as the DER certificates; without one, the normal
// verification runs.
int verify_with_hook(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* link = ssl ? static_cast<Link*>(SSL_get_ex_data(ssl, link_index())) : nullptr;
  if (!link || !link->check || !*link->check) return X509_verify_cert(store);
  std::vector<std::string> chain;
  auto add = [&](X509* cert) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n > 0) chain.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    // i2d_X509 allocates the buffer when handed a null pointer, so it is released here; after a
    // failure the pointer is still null and freeing it does nothing.
    OPENSSL_free(der);
  };
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf) add(leaf);
  if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(rest); ++i) {
      X509* c = sk_X509_value(rest, i);
      // The peer's list usually repeats the leaf, which was added first already; skipping it keeps
      // the leaf at the front and present once.
      if (c != leaf && X509_cmp(c, leaf) != 0) add(c);
    }
  }
  const bool ok = (*link->check)(chain, link->host);
  // Without an error set here, ssl_text would find no verify result to report and fall back to the
  // general handshake error.
  if (!ok) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return ok ? 1 : 0;
}

std::string ssl_text(const boost::system::error_code& ec, SSL* ssl) {
  if (ssl) {
    // Asked first because the handshake's own error code says only that verification failed, not
    // why.
    const long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) return fmt::format("certificate rejected: {}", X509_verify_cert_error_string(v));
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    std::string s = ec.message();
    return s.empty() ? "TLS error" : s;
  }
  return ec.message();
}

}  // namespace

}  // namespace detail

namespace {
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kSystemCertDir = "/etc/ssl/certs";

Result<std::shared_ptr<ssl::context>, std::string> make_tls_context(const TrustAnchors& trust, bool hook) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  boost::system::error_code ec;
  if (trust.system_store) {
    ctx->set_default_verify_paths(ec);
    if (ec) return Err(fmt::format("the system trust store cannot be read: {}", ec.message()));
    // A release program carries its own OpenSSL, whose built-in store is
    // where the build machine keeps it (/usr/lib/ssl/certs). Where that is
    // missing (Venus OS), the common store below /etc/ssl/certs is read,
    // unless the environment's SSL_CERT_FILE or SSL_CERT_DIR names one.
    if (!std::getenv("SSL_CERT_FILE") && !std::getenv("SSL_CERT_DIR") &&
        ::access(X509_get_default_cert_dir(), R_OK) != 0) {
      // Failing to load either fallback does not stop the context from being made; a missing
      // anchor shows up later as a rejected certificate.
      boost::system::error_code ignored;
      if (::access(kSystemBundle, R_OK) == 0) ctx->load_verify_file(kSystemBundle, ignored);
      if (::access(kSystemCertDir, R_OK) == 0) ctx->add_verify_path(kSystemCertDir, ignored);
    }
  }
  for (const auto& pem : trust.pem) {
    ctx->add_certificate_authority(asio::buffer(pem), ec);
    if (ec) return Err(fmt::format("a trust anchor cannot be read: {}", ec.message()));
  }
  ctx->set_verify_mode(ssl::verify_peer);
  if (hook) SSL_CTX_set_cert_verify_callback(native, detail::verify_with_hook, nullptr);
  return ctx;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<ssl::context>, std::string>> Client::Impl::context() {
  if (tls_context) co_return tls_context;
  // The trust anchors are copied into the job because it runs on another thread and should not
  // read this object's options from there.
  auto make = [trust = options.trust, hook = static_cast<bool>(options.certificate_check)] {
    return make_tls_context(trust, hook);
  };
  auto made = co_await runtime::spawn_blocking(std::move(make));
  if (!made) co_return made;
  // Two first connections at once each made one: the first kept serves all.
  if (!tls_context) tls_context = std::move(*made);
  co_return tls_context;
}

asio::awaitable<Result<void, HttpError>> Client::Impl::prepare(const detail::Url& url,
                                                               std::string_view what) {
  if (!url.tls) co_return Result<void, HttpError>{};
  auto made = co_await context();
  if (!made) {
    co_return Err(HttpError(
        Stage::Tls,
        fmt::format("{}: connection not established: TLS handshake failed: {}", what, made.error())));
  }
  co_return Result<void, HttpError>{};
}

// Returns with link.plain or link.tls filled on success. The link has to outlive the call, and
// overall_fired has to refer to the caller's live flag, since it is read again after waits during
// which the caller's watchdog may have fired.
asio::awaitable<Result<void, HttpError>> Client::Impl::establish(detail::Link& link, const detail::Url& url,
                                                                 std::string_view what,
                                                                 std::chrono::milliseconds connect_limit,
                                                                 const bool& overall_fired) {
  auto ex = co_await asio::this_coro::executor;
  // Made by prepare() before the caller's limit started, unless the caller
  // skipped it; never within the connection's own limit.
  auto tls = co_await prepare(url, what);
  if (!tls) co_return Err(std::move(tls).error());
  if (overall_fired) {
    co_return Err(
        HttpError(Stage::TimedOut, fmt::format("{}: request timed out", what)).with_connect_timeout());
  }
  detail::Watchdog limit;
  // The watchdog is a local, so each return disarms it before the caller can destroy the link its
  // callback refers to.
  limit.arm(ex, options.timer, connect_limit, [&link] { link.abort(); });
  auto fail = [&](Stage stage, std::string detail_text) -> HttpError {
    // Either limit makes the pending operation fail with an ordinary socket error, so the flags
    // are checked before the stage. The overall limit comes first and wins when both have fired.
    if (overall_fired) {
      return HttpError(Stage::TimedOut, fmt::format("{}: request timed out", what)).with_connect_timeout();
    }
    if (limit.fired()) {
      return HttpError(Stage::Connect,
                       fmt::format("{}: connection not established: connect timed out after {} ms", what,
                                   connect_limit.count()))
          .with_connect_timeout();
    }
    const char* name = stage == Stage::Resolve ? "name resolution failed"
                       : stage == Stage::Tls   ? "TLS handshake failed"
                                               : "connection failed";
    return HttpError(stage, fmt::format("{}: connection not established: {}: {}", what, name, detail_text));
  };

  std::vector<tcp::endpoint> endpoints;
  if (url.host_is_ip) {
    endpoints.emplace_back(asio::ip::make_address(url.host), url.port);
  } else if (auto it = options.pinned.find(url.host); it != options.pinned.end() && !it->second.empty()) {
    for (const auto& a : it->second) endpoints.emplace_back(a, url.port);
  } else {
    auto [ec, results] = co_await link.resolver.async_resolve(url.host, std::to_string(url.port),
                                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(fail(Stage::Resolve, ec.message()));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (endpoints.empty()) co_return Err(fail(Stage::Resolve, "no addresses"));
  }

  boost::system::error_code last;
  bool connected = false;
  for (const auto& ep : endpoints) {
    last = co_await runtime::connect_cloexec(link.raw, ep);
    if (!last) {
      connected = true;
      break;
    }
    // An aborted attempt looks like a failed address, so without this check the loop would go on
    // to the next one after time has run out.
    if (limit.fired() || overall_fired) break;
  }
  if (!connected) co_return Err(fail(Stage::Connect, last.message()));
  boost::system::error_code ignored;
  link.raw.set_option(tcp::no_delay(true), ignored);

  if (!url.tls) {
    link.plain.emplace(std::move(link.raw));
    // Disarmed before returning, or the connect limit could later close a connection already in
    // use.
    limit.disarm();
    if (overall_fired) co_return Err(fail(Stage::Connect, "aborted"));
    co_return Result<void, HttpError>{};
  }
  // prepare() has filled tls_context by now. The socket moves into the stream, and from here on
  // abort() reaches it through link.tls.
  link.tls.emplace(detail::PlainStream(std::move(link.raw)), *tls_context);
  SSL* ssl = link.tls->native_handle();
  link.host = url.host;
  link.check = &options.certificate_check;
  // Has to be set before the handshake, as verify_with_hook finds the host and the hook through
  // this pointer.
  SSL_set_ex_data(ssl, detail::link_index(), &link);
  // Server name indication carries names only, so an address skips it. The expected name or
  // address is given to OpenSSL only without a hook, as the hook does that comparison itself from
  // link.host.
  if (!url.host_is_ip) {
    SSL_set_tlsext_host_name(ssl, url.host.c_str());
    if (!options.certificate_check) SSL_set1_host(ssl, url.host.c_str());
  } else if (!options.certificate_check) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
  }
  auto [ec] =
      co_await link.tls->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err(fail(Stage::Tls, detail::ssl_text(ec, ssl)));
  limit.disarm();
  // The overall limit may have closed the link just as the handshake finished; fail() then reports
  // the timeout instead of the text given here.
  if (overall_fired) co_return Err(fail(Stage::Tls, "aborted"));
  co_return Result<void, HttpError>{};
}

}  // namespace corvane::net
