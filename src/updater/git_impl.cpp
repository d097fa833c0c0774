/*
 * Turns the configured release source into a list of ReleaseSummary records and picks from it what
 * an update check reports. list_releases rejects a blank source, then dispatches on the source
 * kind: the GitHub and GitLab listers share one bounded JSON fetch, the feed uses its own client
 * and parser. check_for_update takes the first acceptable entry in the order received, without
 * sorting, and stores the outcome in the CheckRecord, from which update_status later answers under
 * the same mutex. Listing failures travel up as AppResult until the check turns them into text.
 */
#include "updater/git_impl.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii_text.hpp"
#include "core/text.hpp"
#include "core/unicode_space.hpp"
#include "net/json.hpp"
#include "updater/apply.hpp"
#include "updater/download.hpp"
#include "updater/release_feed.hpp"
#include "updater/release_notes.hpp"
#include "updater/signed_package.hpp"
#include "updater/token_http.hpp"
#include "updater/versions.hpp"

namespace corvane::updater {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A missing key, a null and a value of another type all give nullopt, so one odd field does not
// cost the whole release.
std::optional<std::string> string_member(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool bool_member(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

bool is_nightly(std::string_view tag) {
  return ascii_iequals(tag, "nightly");
}

// The version this platform's package names among a listed release's
// assets; none when there is no such package or its name has no version.
std::optional<std::string> listed_package_version(const json& assets) {
  // The selection also needs the checksum list and its signature, so a package listed without them
  // yields no version here. The name is kept as listed, hence the lowering before it is parsed.
  auto chosen = select_release_assets(assets, platform_asset_tokens());
  if (!chosen) return std::nullopt;
  return parse_package_asset_name(ascii_lower(chosen->package_name));
}

// Whether the check may offer the release: one whose package installs
// another version than its tag names is refused by the installation, as a
// feed that lists it is refused whole.
bool package_matches_tag(const ReleaseSummary& r) {
  // Only a provable mismatch hides a release: tag 1.3.0 with a package naming 1.2.0 is withheld,
  // while a missing or unparsable version on either side lets it pass.
  if (!r.package_version) return true;
  const auto tag = parse_release_version(r.tag);
  const auto package = parse_release_version(*r.package_version);
  return !tag || !package || *tag == *package;
}

void set_body(ReleaseSummary& s, std::optional<std::string> body) {
  // Must come before the move below, which takes the text away.
  if (body) s.body_html = render_release_notes_html(*body);
  s.body = std::move(body);
}

// GET of a repository API document: status outside 2xx is "{api} API error:
// {status}", the body is capped and must be JSON.
asio::awaitable<AppResult<json>> fetch_api_document(const GitUpdater& updater, std::string url,
                                                    std::string_view api) {
  auto client = build_release_http_client(updater.env(), kListingTimeoutSeconds);
  if (!client) co_return Err(std::move(client).error());
  auto r = co_await http_get_with_token(*client, std::move(url), updater, false);
  if (!r) co_return Err(std::move(r).error());
  // A redirect status that gets this far counts as a failure too, since its body would not be the
  // document.
  if (r->status() < 200 || r->status() > 299) {
    r->drop();
    co_return Err(AppError::update(fmt::format("{} API error: {}", api, status_with_reason(r->status()))));
  }
  auto body = co_await read_body_capped(*r, kMaxReleaseDocumentBytes, "Release document exceeds size limit");
  if (!body) co_return Err(std::move(body).error());
  auto doc = net::parse_json(*body);
  if (!doc) co_return Err(AppError::network(doc.error()));
  co_return std::move(*doc);
}

asio::awaitable<AppResult<std::vector<ReleaseSummary>>> list_github(const GitUpdater& updater,
                                                                    bool include_pre) {
  auto owner_name = split_repository_owner_name(updater.source());
  if (!owner_name) co_return Err(AppError::update("Invalid GitHub repository URL"));
  const auto url = fmt::format("{}/repos/{}/{}/releases", updater.sources().github_api_base,
                               owner_name->first, owner_name->second);
  auto doc = co_await fetch_api_document(updater, url, "GitHub");
  if (!doc) co_return Err(std::move(doc).error());
  std::vector<ReleaseSummary> out;
  // JSON of another shape gives an empty list, not an error; a check then ends with neither a
  // latest version nor an error text.
  if (!doc->is_array()) co_return out;
  for (const auto& e : *doc) {
    const bool object = e.is_object();
    const bool draft = object && bool_member(e, "draft");
    const bool prerelease = object && bool_member(e, "prerelease");
    auto tag = object ? string_member(e, "tag_name") : std::nullopt;
    // A nightly tag stays listed even when flagged as draft or prerelease; check_for_update tests
    // the flags again and passes over it where needed. An entry that is no object has no flags and
    // falls to the tag test below.
    if (!include_pre && !(tag && is_nightly(*tag)) && (draft || prerelease)) continue;
    if (!tag || tag->empty()) continue;
    ReleaseSummary s;
    s.tag = std::move(*tag);
    s.name = string_member(e, "name");
    s.draft = draft;
    s.prerelease = prerelease;
    s.published_at = string_member(e, "published_at");
    set_body(s, string_member(e, "body"));
    if (auto assets = e.find("assets"); assets != e.end())
      s.package_version = listed_package_version(*assets);
    out.push_back(std::move(s));
  }
  co_return out;
}

asio::awaitable<AppResult<std::vector<ReleaseSummary>>> list_gitlab(const GitUpdater& updater,
                                                                    bool include_pre) {
  auto parts = parse_repository_url(updater.source());
  if (!parts) co_return Err(AppError::update("Invalid GitLab repository URL"));
  // GitLab takes the whole project path as a single URL segment, so its slashes have to be
  // encoded: group/app becomes group%2Fapp.
  const auto url = fmt::format("https://{}/api/v4/projects/{}/releases", parts->host,
                               percent_encode_path_segment(parts->project_path));
  auto doc = co_await fetch_api_document(updater, url, "GitLab");
  if (!doc) co_return Err(std::move(doc).error());
  std::vector<ReleaseSummary> out;
  if (!doc->is_array()) co_return out;
  for (const auto& e : *doc) {
    if (!e.is_object()) continue;
    auto tag = string_member(e, "tag_name");
    if (!tag || tag->empty()) continue;
    // The prerelease state is derived from the tag alone, and draft keeps its default of false for
    // these entries.
    const bool prerelease = is_prerelease_tag(*tag);
    if (prerelease && !include_pre && !is_nightly(*tag)) continue;
    ReleaseSummary s;
    s.tag = std::move(*tag);
    s.name = string_member(e, "name");
    s.prerelease = prerelease;
    s.published_at = string_member(e, "released_at");
    if (!s.published_at) s.published_at = string_member(e, "created_at");
    set_body(s, string_member(e, "description"));
    s.package_version = listed_package_version(gitlab_release_assets(e));
    out.push_back(std::move(s));
  }
  co_return out;
}

// Feed entries keep the defaults of draft, prerelease and package_version, so none of the filters
// in check_for_update drops them and the feed's first entry is the one reported.
asio::awaitable<AppResult<std::vector<ReleaseSummary>>> list_feed(const GitUpdater& updater) {
  auto client = build_feed_http_client(updater.env());
  if (!client) co_return Err(std::move(client).error());
  auto releases = co_await fetch_release_feed(*client, updater.sources());
  if (!releases) co_return Err(std::move(releases).error());
  std::vector<ReleaseSummary> out;
  out.reserve(releases->size());
  for (auto& r : *releases) {
    ReleaseSummary s;
    s.tag = std::move(r.tag_name);
    s.name = std::move(r.name);
    s.published_at = std::move(r.published_at);
    set_body(s, std::move(r.body));
    out.push_back(std::move(s));
  }
  co_return out;
}

}  // namespace

std::shared_ptr<CheckRecord> process_check_record() {
  static const auto record = std::make_shared<CheckRecord>();
  return record;
}

namespace {

UpdateStatus unchecked_status(const GitUpdater& updater) {
  UpdateStatus s;
  s.current_version = std::string(current_version());
  s.configured = !core::trim_unicode_space(updater.source()).empty();
  return s;
}

}  // namespace

UpdateStatus update_status(const GitUpdater& updater) {
  if (const auto& record = updater.env().checks) {
    const std::lock_guard lock(record->mutex);
    // The source is compared because the settings may have changed since the check; a result of
    // the former repository would mislead. The status is copied while the lock is held.
    if (record->status && record->source == updater.source()) return *record->status;
  }
  return unchecked_status(updater);
}

namespace {

void remember(const GitUpdater& updater, const UpdateStatus& s) {
  const auto& record = updater.env().checks;
  // An environment without a record simply forgets the outcome. The lock is taken only here, after
  // the network work, and so is not held across a suspension.
  if (!record) return;
  const std::lock_guard lock(record->mutex);
  record->source = updater.source();
  record->status = s;
}

}  // namespace

asio::awaitable<UpdateStatus> check_for_update(const GitUpdater& updater, bool include_prereleases) {
  UpdateStatus s = unchecked_status(updater);
  const auto since_epoch = updater.env().clock->now_utc().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time: -1 would become 18446744073709551615.
  s.last_check = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  auto releases = co_await list_releases(updater, include_prereleases);
  if (!releases) {
    // The failure replaces an earlier good result in the record, so the status then shows the
    // error without a latest version.
    s.error = releases.error().to_string();
    remember(updater, s);
    co_return s;
  }
  for (const auto& r : *releases) {
    // The first entry to pass ends the search even when it is not newer than the running version;
    // latest_version is then set all the same, and is_newer_version alone decides
    // update_available.
    if (r.draft || (!include_prereleases && r.prerelease) || !package_matches_tag(r)) continue;
    s.latest_version = r.tag;
    s.update_available = is_newer_version(r.tag, current_version());
    break;
  }
  remember(updater, s);
  co_return s;
}

asio::awaitable<AppResult<std::vector<ReleaseSummary>>> list_releases(const GitUpdater& updater,
                                                                      bool include_prereleases) {
  // A build without a release feed and settings without a repository: there
  // is nowhere to ask.
  if (core::trim_unicode_space(updater.source()).empty()) {
    co_return Err(AppError::update(std::string(kNoReleaseSourceText)));
  }
  switch (updater.kind()) {
    case UpdateSourceKind::GitHub:
      co_return co_await list_github(updater, include_prereleases);
    case UpdateSourceKind::GitLab:
      co_return co_await list_gitlab(updater, include_prereleases);
    // Leaves the switch for the feed listing below, which thereby also serves as the function's
    // final return.
    case UpdateSourceKind::PublicFeed:
      break;
  }
  co_return co_await list_feed(updater);
}

}  // namespace corvane::updater
