/*
 * Installs one release in a fixed order: take the update guard, settle the tag, fetch the release
 * from its source, hand its assets to the download. Three fetchers, one per kind of source, end in
 * the same pair of a JSON asset array and the HTTP client, so the download step need not know
 * where the release came from. For GitLab and the feed the array is rebuilt with GitHub's member
 * names, "name" and "browser_download_url". The first failing step ends the operation with its
 * error.
 */
#include "updater/apply.hpp"

#include <fmt/format.h>

#include "core/unicode_space.hpp"
#include "net/json.hpp"
#include "runtime/blocking_pool.hpp"
#include "updater/download.hpp"
#include "updater/git_impl.hpp"
#include "updater/installation.hpp"
#include "updater/token_http.hpp"
#include "updater/versions.hpp"

namespace corvane::updater {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The pointer refers into `o` and lasts only as long as that value stays unchanged. Null covers
// both a missing key and a value that is not text.
const std::string* link_text(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The release with the chosen tag, looked up at its source: the common asset
// list and the client the download goes on with.
struct FetchedRelease {
  json assets;
  net::Client client;
};

// GET of one repository release document (capped), JSON required.
asio::awaitable<AppResult<json>> fetch_release_document(net::Client& client, std::string url,
                                                        const GitUpdater& updater, std::string_view api) {
  // `client` and `updater` are held by reference across the suspensions, so they must outlive this
  // coroutine; the callers await it at once. `api` serves only the error text.
  auto r = co_await http_get_with_token(client, std::move(url), updater, false);
  if (!r) co_return Err(std::move(r).error());
  if (r->status() < 200 || r->status() > 299) {
    // The status is copied before the response is given up, as the message still needs it.
    const int status = r->status();
    r->drop();
    co_return Err(AppError::update(fmt::format("{} API error: {}", api, status_with_reason(status))));
  }
  std::string too_large(kDownloadTooLarge);
  auto body = co_await read_body_capped(*r, kMaxReleaseDocumentBytes, std::move(too_large));
  if (!body) co_return Err(std::move(body).error());
  auto doc = net::parse_json(*body);
  if (!doc) co_return Err(AppError::network(doc.error()));
  co_return std::move(*doc);
}

asio::awaitable<AppResult<FetchedRelease>> fetch_github(const GitUpdater& updater, const std::string& tag) {
  auto owner_name = split_repository_owner_name(updater.source());
  if (!owner_name) co_return Err(AppError::update("Invalid GitHub repository URL"));
  auto client = build_release_http_client(updater.env(), kReleaseTimeoutSeconds);
  if (!client) co_return Err(std::move(client).error());
  // The tag is encoded as one path segment, so a slash inside it cannot split the path.
  auto url = fmt::format("{}/repos/{}/{}/releases/tags/{}", updater.sources().github_api_base,
                         owner_name->first, owner_name->second, percent_encode_path_segment(tag));
  auto doc = co_await fetch_release_document(*client, std::move(url), updater, "GitHub");
  if (!doc) co_return Err(std::move(doc).error());
  // A document without an asset array is not an error here; it yields an empty list, which goes on
  // to the download.
  json assets = json::array();
  if (doc->is_object()) {
    auto it = doc->find("assets");
    if (it != doc->end() && it->is_array()) assets = std::move(*it);
  }
  co_return FetchedRelease{std::move(assets), std::move(*client)};
}

asio::awaitable<AppResult<FetchedRelease>> fetch_gitlab(const GitUpdater& updater, const std::string& tag) {
  auto parts = parse_repository_url(updater.source());
  if (!parts) co_return Err(AppError::update("Invalid GitLab repository URL"));
  // GitLab's API takes the project path as a single encoded segment, so "group/app" has to become
  // "group%2Fapp".
  const auto project = percent_encode_path_segment(parts->project_path);
  auto client = build_release_http_client(updater.env(), kReleaseTimeoutSeconds);
  if (!client) co_return Err(std::move(client).error());
  auto url = fmt::format("https://{}/api/v4/projects/{}/releases/{}", parts->host, project,
                         percent_encode_path_segment(tag));
  auto doc = co_await fetch_release_document(*client, std::move(url), updater, "GitLab");
  if (!doc) co_return Err(std::move(doc).error());
  co_return FetchedRelease{gitlab_release_assets(*doc), std::move(*client)};
}

// The feed is fetched whole and the tag picked from it afterwards, with the check against the
// installed version made on the feed's own entry.
asio::awaitable<AppResult<FetchedRelease>> fetch_feed(const GitUpdater& updater, const std::string& tag) {
  auto client = build_feed_http_client(updater.env());
  if (!client) co_return Err(std::move(client).error());
  auto releases = co_await fetch_release_feed(*client, updater.sources());
  if (!releases) co_return Err(std::move(releases).error());
  auto release = select_feed_release(std::move(*releases), tag);
  if (!release) co_return Err(std::move(release).error());
  co_return FetchedRelease{feed_release_assets(*release), std::move(*client)};
}

// Takes the first suitable entry in the order list_releases gives; nothing is sorted here. Drafts
// are passed over in either mode, prereleases only when they are not wanted.
asio::awaitable<AppResult<std::string>> latest_tag(const GitUpdater& updater, bool include_prereleases) {
  auto releases = co_await list_releases(updater, include_prereleases);
  if (!releases) co_return Err(std::move(releases).error());
  for (auto& r : *releases) {
    if (r.draft || (!include_prereleases && r.prerelease)) continue;
    co_return std::move(r.tag);
  }
  co_return Err(AppError::update("No suitable releases found"));
}

}  // namespace

AppResult<std::string> choose_named_tag(std::string_view version, bool include_prereleases) {
  const std::string_view tag = core::trim_unicode_space(version);
  if (tag.empty()) return Err(AppError::update("Release tag cannot be empty"));
  const bool version_like = is_version_tag(tag);
  if (version_like) {
    std::string_view core = tag;
    // Only the core is compared: "v1.4.0-rc1" is reduced to "1.4.0", so a prerelease counts by the
    // version it leads to. Without a hyphen the find yields npos and the whole text stays.
    if (core.starts_with('v')) core.remove_prefix(1);
    core = core.substr(0, core.find('-'));
    if (!is_newer_version(core, current_version())) {
      return Err(
          AppError::update("Release must be newer than the installed version").with_failure("not_newer"));
    }
  }
  const bool prerelease = is_prerelease_tag(tag);
  // Stands before the next test so that a prerelease tag that is no version gets the message about
  // the disabled setting instead of the one about its form.
  if (!include_prereleases && prerelease) return Err(AppError::update("Prerelease updates are disabled"));
  // A tag that is no version passes only if it is a known prerelease tag and prereleases are
  // allowed.
  if (!version_like && !(include_prereleases && prerelease)) {
    return Err(AppError::update("Release tag must be a version or known prerelease"));
  }
  return std::string(tag);
}

// An unexpected shape at any level gives an empty array, and an unusable link is skipped alone, so
// one bad entry does not cost the others.
json gitlab_release_assets(const json& release) {
  json out = json::array();
  if (!release.is_object()) return out;
  auto assets = release.find("assets");
  if (assets == release.end() || !assets->is_object()) return out;
  auto links = assets->find("links");
  if (links == assets->end() || !links->is_array()) return out;
  for (const auto& link : *links) {
    if (!link.is_object()) continue;
    const auto* name = link_text(link, "name");
    if (!name) continue;
    const auto* url = link_text(link, "direct_asset_url");
    if (!url) url = link_text(link, "url");
    if (!url) continue;
    // Two pairs that each begin with a string make nlohmann::json build an object here, not an
    // array of arrays.
    out.push_back(json{{"name", *name}, {"browser_download_url", *url}});
  }
  return out;
}

// The first entry with the tag decides: if it is not newer, the search ends with an error and
// later entries are not tried. The list is taken by value so the match can be moved out.
AppResult<FeedRelease> select_feed_release(std::vector<FeedRelease> releases, std::string_view tag) {
  for (auto& r : releases) {
    if (r.tag_name != tag) continue;
    if (!is_newer_version(r.tag_name, current_version())) {
      return Err(
          AppError::update("Release must be newer than the installed version").with_failure("not_newer"));
    }
    return std::move(r);
  }
  return Err(AppError::update("Release is unavailable or withdrawn"));
}

json feed_release_assets(const FeedRelease& release) {
  json out = json::array();
  for (const auto& a : release.assets) {
    out.push_back(json{{"name", a.name}, {"browser_download_url", a.browser_download_url}});
  }
  return out;
}

// `updater` is held by reference until the operation ends, so the caller must keep it alive that
// long.
asio::awaitable<AppResult<void>> apply_update(const GitUpdater& updater, std::optional<std::string> version,
                                              bool include_prereleases, InstallDecision go_on) {
  const Installation& installation = updater.env().installation;
  const ports::Clock& clock = *updater.env().clock;
  auto take = [&installation, &clock] { return take_update_guard(installation, clock); };
  // Taking the guard may block, so it runs on the blocking pool and not on the thread that drives
  // the coroutines.
  auto guard = co_await runtime::spawn_blocking(std::move(take));
  if (!guard) co_return Err(std::move(guard).error());
  // From here every failure, and abandoning the operation, releases the guard.

  std::string tag;
  // A named tag is judged before any network request, and the release list is fetched only when no
  // tag was named.
  if (version) {
    auto named = choose_named_tag(*version, include_prereleases);
    if (!named) co_return Err(std::move(named).error());
    tag = std::move(*named);
  } else {
    auto latest = co_await latest_tag(updater, include_prereleases);
    if (!latest) co_return Err(std::move(latest).error());
    tag = std::move(*latest);
  }

  // This error remains if the kind matches none of the cases, as the switch has no default.
  AppResult<FetchedRelease> fetched = Err(AppError::update("No suitable releases found"));
  switch (updater.kind()) {
    case UpdateSourceKind::GitHub:
      fetched = co_await fetch_github(updater, tag);
      break;
    case UpdateSourceKind::GitLab:
      fetched = co_await fetch_gitlab(updater, tag);
      break;
    case UpdateSourceKind::PublicFeed:
      fetched = co_await fetch_feed(updater, tag);
      break;
  }
  if (!fetched) co_return Err(std::move(fetched).error());
  // The client is passed from `fetched`, which lives in this coroutine's frame and so outlasts the
  // awaited download.
  auto installed = co_await download_and_install_release(std::move(fetched->assets), updater, fetched->client,
                                                         std::move(tag), go_on);
  if (!installed) co_return Err(std::move(installed).error());
  // Must come after the last step that can fail, because an earlier return has to let the guard
  // go.
  guard->keep();
  co_return AppResult<void>{};
}

}  // namespace corvane::updater
