/*
 * Builds the updater's HTTP clients, sends its GET requests and collects response bodies under a
 * size cap. http_get_with_token() decides once, from the first URL, whether a token header exists
 * at all, then decides at each hop whether to attach it. It follows redirects itself for GitHub
 * and GitLab sources and returns the last response unread. The caller checks its status and can
 * pass it to read_body_capped(), which gives the body as one string. Transport failures become
 * network errors, while refused URLs, redirect chains and sizes become update errors.
 */
#include "updater/token_http.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/ascii_text.hpp"
#include "core/http_reason.hpp"
#include "core/text.hpp"
#include "core/unicode_space.hpp"
#include "updater/versions.hpp"

namespace corvane::updater {

namespace asio = boost::asio;

namespace {

// Two URLs share an origin when scheme, host and port all agree, so a change from https to http on
// one host is already a different origin.
struct Origin {
  std::string scheme;
  std::string host;
  std::uint32_t port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};

Origin origin_of(const boost::urls::url& u) {
  Origin o;
  o.scheme = ascii_lower(u.scheme());
  o.host = ascii_lower(u.encoded_host());
  if (u.has_port() && !u.port().empty()) {
    o.port = u.port_number();
  } else {
    o.port = o.scheme == "https" ? 443 : o.scheme == "http" ? 80 : 0;
  }
  return o;
}

// The token header may go to the host part of `start` (its normalized
// form): the repository's own host, or GitHub's API host for a repository
// on GitHub's web host.
bool token_host_allowed(const boost::urls::url& start, const GitUpdater& updater) {
  auto parts = parse_repository_url(updater.source());
  if (!parts) return false;
  boost::urls::url n = start;
  n.normalize();
  std::string_view text = n.buffer();
  constexpr std::string_view kHttps = "https://";
  if (text.size() < kHttps.size() || !ascii_iequals(text.substr(0, kHttps.size()), kHttps)) return false;
  std::string_view rest = text.substr(kHttps.size());
  // The text up to the first slash still holds any port or user part, so a URL with one matches
  // only if the repository's host is written the same way.
  std::string_view host = core::trim_unicode_space(rest.substr(0, rest.find('/')));
  if (host.empty()) return false;
  if (ascii_iequals(host, parts->host)) return true;
  const auto& sources = updater.sources();
  return ascii_iequals(parts->host, sources.github_web_host) &&
         ascii_iequals(host, sources.github_api_host());
}

// Control characters other than tab are refused because a line break in a token would end the
// header early. Bytes from 0x80 up pass.
bool header_value_ok(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Narrower than header_value_ok(): bytes from 0x80 up are refused as well.
bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c <= 0x7E) || c == '\t';
  });
}

std::optional<boost::urls::url> follow_target(const net::Response& r, const boost::urls::url& current) {
  const int s = r.status();
  if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return std::nullopt;
  auto location = r.header("Location");
  if (!location || !visible_ascii(*location)) return std::nullopt;
  auto ref = boost::urls::parse_uri_reference(*location);
  if (!ref) return std::nullopt;
  boost::urls::url next;
  if (!boost::urls::resolve(current, *ref, next)) return std::nullopt;
  const std::string scheme = ascii_lower(next.scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return next;
}

AppResult<net::Client> build_client(const UpdaterEnv& env, int seconds) {
  net::ClientOptions o;
  o.timer = env.timer;
  o.timeout = std::chrono::seconds(seconds);
  // Connecting may not take longer than the whole request is allowed.
  o.connect_timeout = std::min<std::chrono::milliseconds>(o.connect_timeout, o.timeout);
  o.default_headers.emplace_back("User-Agent", user_agent());
  // The updater reads bodies chunk by chunk against its own caps.
  o.body_cap = std::numeric_limits<std::size_t>::max();
  // A configured CA file that cannot be read or is empty fails the creation of the client, so that
  // the setting is not silently ignored.
  if (env.sources.extra_ca_file) {
    std::ifstream in(*env.sources.extra_ca_file, std::ios::binary);
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      return Err(AppError::network(
          fmt::format("could not read the trusted CA file {}", path_display(*env.sources.extra_ca_file))));
    }
    if (pem.empty()) {
      return Err(AppError::network(fmt::format("the trusted CA file {} is missing or empty",
                                               path_display(*env.sources.extra_ca_file))));
    }
    o.trust.pem.push_back(std::move(pem));
  }
  return net::Client(std::move(o));
}

}  // namespace

std::string user_agent() {
  return fmt::format("corvane/{}", current_version());
}

std::string status_with_reason(int status) {
  // A negative status has no unsigned counterpart to look up, so it goes straight to the
  // placeholder text.
  const auto r = status < 0 ? std::string_view() : core::http_reason_phrase(static_cast<unsigned>(status));
  return fmt::format("{} {}", status, r.empty() ? std::string_view("<unknown status code>") : r);
}

AppResult<net::Client> build_release_http_client(const UpdaterEnv& env, int timeout_seconds) {
  return build_client(env, timeout_seconds);
}

AppResult<net::Client> build_feed_http_client(const UpdaterEnv& env) {
  return build_client(env, kFeedTimeoutSeconds);
}

// The client and the updater are held by reference across suspensions and must outlive the awaited
// operation; the URL is the coroutine's own copy.
asio::awaitable<AppResult<net::Response>> http_get_with_token(net::Client& client, std::string url,
                                                              const GitUpdater& updater, bool asset) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return Err(AppError::update("Invalid release URL"));
  const boost::urls::url start(*parsed);
  const Origin start_origin = origin_of(start);
  const UpdateSourceKind kind = updater.kind();
  const bool repository = kind == UpdateSourceKind::GitHub || kind == UpdateSourceKind::GitLab;

  std::optional<net::Header> token_header;
  const auto& token = updater.access_token();
  if (token && ascii_lower(start.scheme()) == "https" && repository && token_host_allowed(start, updater)) {
    net::Header h = kind == UpdateSourceKind::GitHub ? net::Header{"Authorization", "Bearer " + *token}
                                                     : net::Header{"private-token", *token};
    // A token that cannot stand in a header is left out and the request goes on without it.
    if (header_value_ok(h.second)) token_header = std::move(h);
  }
  // GitHub's API answers an asset URL with a JSON description unless this media type is asked for.
  // The choice holds for all hops, including those that no longer carry the token.
  const bool octet_stream = asset && token_header && kind == UpdateSourceKind::GitHub;

  boost::urls::url current = start;
  for (int hop = 0;; ++hop) {
    // Hop 0 is the original request. With a limit of 10, a redirect answered at hop 10 leads to
    // hop 11, which is refused before it is sent.
    if (hop > kMaxRedirects) co_return Err(AppError::update("Too many redirects"));
    net::Request request;
    request.url = std::string(current.buffer());
    if (octet_stream) request.headers.emplace_back("Accept", "application/octet-stream");
    if (asset) {
      // A package takes as long as the link needs; silence or a trickle
      // ends it.
      request.head_timeout = client.options().timeout;
      request.stall_timeout = updater.sources().package_stall;
      request.min_rate = net::Request::RateFloor{updater.sources().package_min_bytes,
                                                 updater.sources().package_floor_window()};
    }
    // Compared with the first URL, not the previous hop: a redirect elsewhere loses the header,
    // and one back to the first origin has it again.
    if (token_header && origin_of(current) == start_origin) request.headers.push_back(*token_header);
    auto r = co_await client.send(std::move(request));
    if (!r) co_return Err(AppError::network(r.error().text()));
    // For other source kinds a redirect response is returned as it came.
    if (repository) {
      if (auto next = follow_target(*r, current)) {
        r->drop();
        current = std::move(*next);
        continue;
      }
    }
    co_return std::move(*r);
  }
}

// The response must stay alive until the coroutine finishes. A body of exactly `cap` bytes is
// accepted.
asio::awaitable<AppResult<std::string>> read_body_capped(net::Response& response, std::size_t cap,
                                                         std::string too_large) {
  // A body announced over the cap is refused before a byte of it is read.
  const auto refused = [&] {
    // Moves the message out, so it may run only once; both uses return right after it.
    return AppError::update(std::move(too_large)).with_failure("too_large", {{"limit_bytes", cap}});
  };
  if (auto announced = response.content_length(); announced && *announced > cap) {
    response.drop();
    co_return Err(refused());
  }
  std::string body;
  for (;;) {
    auto piece = co_await response.read_chunk();
    if (!piece) co_return Err(AppError::network(piece.error().text()));
    if (piece->empty()) break;
    const std::size_t held = body.size();
    // The sum stops at the largest size_t instead of wrapping to a small number that would pass
    // the check. With a cap of 10, 8 bytes held and a piece of 3, the total 11 is refused and the
    // piece is never appended.
    const std::size_t total = held > std::numeric_limits<std::size_t>::max() - piece->size()
                                  ? std::numeric_limits<std::size_t>::max()
                                  : held + piece->size();
    if (total > cap) {
      response.drop();
      co_return Err(refused());
    }
    body += *piece;
  }
  co_return body;
}

}  // namespace corvane::updater
