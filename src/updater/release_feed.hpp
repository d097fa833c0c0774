// The maker's public release feed: one JSON document read with a size cap,
// a strict reader and a strict check of every release before anything else
// sees it. One bad release makes the whole feed unusable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "net/http_client.hpp"
#include "updater/repo.hpp"

namespace corvane::updater {

// At most this many releases in one feed.
inline constexpr std::size_t kMaxFeedReleases = 1000;

// The platforms every release carries packages for, in this order.
inline constexpr std::array<std::string_view, 4> kReleaseTargets = {
    "arm-unknown-linux-gnueabihf", "armv7-unknown-linux-gnueabihf", "aarch64-unknown-linux-gnu",
    "x86_64-unknown-linux-gnu"};

struct FeedAsset {
  std::string name;
  std::string browser_download_url;
  std::uint64_t size = 0;
  std::string sha256;
};

struct FeedRelease {
  std::uint32_t schema_version = 0;
  std::string tag_name;
  std::string name;
  std::string body;
  bool draft = false;
  bool prerelease = false;
  std::string published_at;
  std::vector<FeedAsset> assets;
};

struct ReleaseFeed {
  std::uint32_t schema_version = 0;
  std::vector<FeedRelease> releases;
};

// The twelve asset names a release "v" + `version` must carry.
std::vector<std::string> expected_asset_names(std::string_view version);

// The strict reading of the document: members in any order or positional,
// unknown members skipped, a repeated member, a missing one, a wrong type or
// anything after the document refused. False when the text is no feed.
bool read_release_feed(std::string_view text, ReleaseFeed& out);

// The document's text read and checked: "Malformed public release feed",
// "Unsupported release feed version or size", then each release in order
// (tag, metadata, assets, completeness, uniqueness).
AppResult<std::vector<FeedRelease>> parse_release_feed(std::string_view text, std::string_view feed_base_url);

// GET "{feed base}/v1/releases.json" with the feed client, no token, no
// redirects followed; the body capped at kMaxReleaseDocumentBytes.
boost::asio::awaitable<AppResult<std::vector<FeedRelease>>> fetch_release_feed(net::Client& client,
                                                                               const ReleaseSources& sources);

}  // namespace corvane::updater
