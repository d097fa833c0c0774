/*
 * Works out where updates come from. Text naming a repository is trimmed, split into host and
 * path, and sorted into public feed, GitHub or GitLab, always relative to the hosts in
 * ReleaseSources rather than to fixed names. A repository recognised as the legacy default is
 * replaced by the feed address. The GitUpdater constructor applies both steps, and their order
 * settles whether an access token is kept.
 */
#include "updater/repo.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/ascii_text.hpp"
#include "core/path_text.hpp"
#include "core/text.hpp"
#include "core/unicode_space.hpp"

namespace corvane::updater {

namespace {}  // namespace

ReleaseSources release_sources(const core::OutsideEndpoints& outside) {
  ReleaseSources s;
  s.feed_base_url = outside.release_feed_base;
  s.github_web_host = outside.github_web_host;
  s.github_api_base = outside.github_api_base;
  // An empty setting is not copied over, since is_legacy_default_repository takes an unset path to
  // mean that no legacy repository exists; an empty path would match a bare host address.
  if (!outside.legacy_default_repository.empty())
    s.legacy_repository_path = outside.legacy_default_repository;
  s.extra_ca_file = outside.extra_ca_file;
  s.signing_key_pem = outside.release_signing_key_pem;
  s.package_stall = outside.release_download_stall;
  s.package_min_bytes = outside.release_download_min_bytes;
  return s;
}

std::string ReleaseSources::github_api_host() const {
  std::string_view rest = github_api_base;
  if (auto at = rest.find("://"); at != std::string_view::npos) rest.remove_prefix(at + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

std::string effective_repository_url(const ReleaseSources& sources, std::string_view configured) {
  std::string_view t = core::trim_unicode_space(configured);
  if (t.empty() || is_legacy_default_repository(sources, t)) return sources.feed_base_url;
  return std::string(t);
}

// True only for a plain web address of the legacy repository: the web host, the scheme's default
// port, no user info, query or fragment, and the same path regardless of ASCII case.
bool is_legacy_default_repository(const ReleaseSources& sources, std::string_view text) {
  if (!sources.legacy_repository_path) return false;
  std::string_view t = core::trim_unicode_space(text);
  // Text without a scheme is read as https, so "host/owner/name" can match as well.
  std::string full = t.find("://") != std::string_view::npos ? std::string(t) : "https://" + std::string(t);
  auto parsed = boost::urls::parse_absolute_uri(full);
  if (!parsed) return false;
  boost::urls::url u(*parsed);
  // Normalizing first lets spellings such as dot segments or needless percent escapes compare
  // equal.
  u.normalize();
  const std::string scheme = ascii_lower(u.scheme());
  if (scheme != "http" && scheme != "https") return false;
  if (!u.has_authority() || u.encoded_host().empty()) return false;
  if (ascii_lower(u.encoded_host()) != ascii_lower(sources.github_web_host)) return false;
  if (u.has_port() && !u.port().empty()) {
    // The port is judged against its own scheme: 443 passes with https but not with http.
    const std::string_view def = scheme == "https" ? "443" : "80";
    // Leading zeros still name the default port.
    std::string_view p = u.port();
    while (p.size() > 1 && p.front() == '0') p.remove_prefix(1);
    if (p != def) return false;
  }
  if (u.has_userinfo() || u.has_query() || u.has_fragment()) return false;
  std::string_view path = trim_trailing_slashes(u.encoded_path());
  if (path.size() >= 4 && path.ends_with(".git")) path.remove_suffix(4);
  // A path after a host begins with a slash, so legacy_repository_path needs its leading slash to
  // match.
  return ascii_iequals(path, *sources.legacy_repository_path);
}

// The feed address is tested first and must match exactly after trimming. Everything else that
// isn't on the web host counts as GitLab, including text that can't be parsed.
UpdateSourceKind update_source_kind(const ReleaseSources& sources, std::string_view text) {
  if (trim_trailing_slashes(core::trim_unicode_space(text)) == sources.feed_base_url)
    return UpdateSourceKind::PublicFeed;
  auto parts = parse_repository_url(text);
  if (!parts) return UpdateSourceKind::GitLab;
  const std::string host = ascii_lower(parts->host);
  const std::string web = ascii_lower(sources.github_web_host);
  if (host == web || (host.size() > web.size() && host.ends_with("." + web))) return UpdateSourceKind::GitHub;
  return UpdateSourceKind::GitLab;
}

std::optional<RepositoryUrlParts> parse_repository_url(std::string_view text) {
  std::string_view t = core::trim_unicode_space(text);
  if (t.empty()) return std::nullopt;
  if (t.starts_with("https://")) {
    t.remove_prefix(8);
  } else if (t.starts_with("http://")) {
    t.remove_prefix(7);
  }
  // The fragment and query go before the slashes are trimmed, or a slash in front of "?" would
  // survive in the path.
  t = t.substr(0, t.find('#'));
  t = t.substr(0, t.find('?'));
  t = trim_trailing_slashes(t);
  const auto slash = t.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = core::trim_unicode_space(t.substr(0, slash));
  if (host.empty()) return std::nullopt;
  std::string_view path = t.substr(slash + 1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  path = trim_trailing_slashes(path);
  if (path.empty()) return std::nullopt;
  if (path.ends_with(".git")) {
    if (path == ".git") return std::nullopt;
    path.remove_suffix(4);
  }
  return RepositoryUrlParts{std::string(host), std::string(path)};
}

// Takes the last two path segments, so nested groups are dropped: "group/sub/proj" gives "sub" and
// "proj". A single segment has no owner and gives none.
std::optional<std::pair<std::string, std::string>> split_repository_owner_name(std::string_view text) {
  auto parts = parse_repository_url(text);
  if (!parts) return std::nullopt;
  std::string_view path = parts->project_path;
  const auto last = path.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view name = path.substr(last + 1);
  std::string_view before = path.substr(0, last);
  const auto prev = before.rfind('/');
  std::string_view owner = prev == std::string_view::npos ? before : before.substr(prev + 1);
  return std::pair<std::string, std::string>{std::string(owner), std::string(name)};
}

// Slashes are escaped too, which fits a whole project path into one segment: "group/proj" becomes
// "group%2Fproj". Text goes byte by byte, so a UTF-8 character of two bytes becomes two escapes.
std::string percent_encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The unsigned value is needed for the table lookup; a negative char would shift to a negative
    // index.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// `env` must not be null, as its sources are read here.
GitUpdater::GitUpdater(std::shared_ptr<const UpdaterEnv> env, std::string source,
                       std::optional<std::string> access_token)
    : env_(std::move(env)), source_(std::move(source)) {
  // Done before the token is looked at: a legacy address turns into the public feed, and the token
  // given with it is then dropped.
  if (is_legacy_default_repository(env_->sources, source_)) source_ = env_->sources.feed_base_url;
  log_.component = "updater";
  if (access_token) {
    std::string_view t = core::trim_unicode_space(*access_token);
    // A token is kept only for a repository source, and a blank one counts as none.
    if (!t.empty() && update_source_kind(env_->sources, source_) != UpdateSourceKind::PublicFeed) {
      token_ = std::string(t);
    }
  }
}

}  // namespace corvane::updater
