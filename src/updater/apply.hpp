// Installing a release: the newest suitable one or one named by the
// operator. The update guard is taken, the tag chosen, the release looked up
// at its source and its assets handed to the download, which installs and
// starts the restart.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "updater/download.hpp"
#include "updater/release_feed.hpp"
#include "updater/repo.hpp"

namespace corvane::updater {

// The tag of a release named by the operator (untrimmed, as received): the
// trimmed text when it is a newer version or an allowed prerelease tag.
// Errors: "Release tag cannot be empty", "Release must be newer than the
// installed version" (tested before the prerelease rule), "Prerelease updates
// are disabled", "Release tag must be a version or known prerelease".
AppResult<std::string> choose_named_tag(std::string_view version, bool include_prereleases);

// The assets of a GitLab release document: {"name", "browser_download_url"}
// per link with a text name and a text "direct_asset_url" (else "url").
nlohmann::json gitlab_release_assets(const nlohmann::json& release);

// The feed release whose tag equals `tag` byte for byte, when it is newer
// than the running program. Errors: "Release is unavailable or withdrawn",
// "Release must be newer than the installed version".
AppResult<FeedRelease> select_feed_release(std::vector<FeedRelease> releases, std::string_view tag);

// The common asset list of a feed release: name and address of each asset.
nlohmann::json feed_release_assets(const FeedRelease& release);

// Installs a release and starts the restart. On success the update guard
// stays taken until the process is replaced. With `go_on`, the package is
// installed only when it says yes once the download is over (see
// InstallDecision).
boost::asio::awaitable<AppResult<void>> apply_update(const GitUpdater& updater,
                                                     std::optional<std::string> version,
                                                     bool include_prereleases, InstallDecision go_on = {});

// The updater port's two apply operations.
inline boost::asio::awaitable<AppResult<void>> apply_latest(const GitUpdater& updater,
                                                            bool include_prereleases,
                                                            InstallDecision go_on = {}) {
  return apply_update(updater, std::nullopt, include_prereleases, std::move(go_on));
}
inline boost::asio::awaitable<AppResult<void>> apply_version(const GitUpdater& updater, std::string version,
                                                             bool include_prereleases,
                                                             InstallDecision go_on = {}) {
  std::optional<std::string> wanted(std::move(version));
  return apply_update(updater, std::move(wanted), include_prereleases, std::move(go_on));
}

}  // namespace corvane::updater
