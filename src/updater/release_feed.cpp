/*
 * Turns the feed's JSON text into checked releases in two stages. The readers first fix the shape:
 * one generic record reader drives the feed, release and asset readers through callbacks indexed
 * by member, all pulling from the same JsonReader, so each must consume exactly its own value. The
 * second stage then judges the values: versions, tags, dates, and an exact set of assets per
 * release. The fetching coroutine joins both to the HTTP request, and the first failure ends the
 * work with an error and no partial list.
 */
#include "updater/release_feed.hpp"

#include <charconv>
#include <functional>
#include <limits>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "persistence/json_reader.hpp"
#include "updater/token_http.hpp"

namespace corvane::updater {

namespace asio = boost::asio;
using persistence::JsonReader;

namespace {

// Reads one record as an object (members by name, unknown ones skipped, a
// repeated one refused, every one required) or as an array holding exactly
// its members in order. `field` reads member i; false means malformed.
bool read_record(JsonReader& r, std::span<const std::string_view> names,
                 const std::function<bool(std::size_t)>& field) {
  // The two forms share `field`, so the order of `names` is itself part of the format: in an
  // array, position i stands for names[i].
  if (r.next_is_array()) {
    if (!r.begin_array("a record")) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Two levels of answer: an empty result is a reading error, while a false value means the
      // array has ended. Ending here means too few members.
      auto more = r.next_element();
      if (!more || !*more || !field(i)) return false;
    }
    // Asks once more after the last member, since a surplus value must be refused: a fifth value
    // in an asset's array gives true here and fails the record.
    auto more = r.next_element();
    return more && !*more;
  }
  if (!r.begin_object("a record")) return false;
  std::vector<bool> seen(names.size(), false);
  for (;;) {
    auto key = r.next_key();
    if (!key) return false;
    if (!*key) break;
    std::size_t i = 0;
    while (i < names.size() && names[i] != **key) ++i;
    if (i == names.size()) {
      // The unknown member's value has to be consumed, or the next next_key() would start at that
      // value instead of at a key.
      if (!r.skip_value()) return false;
      continue;
    }
    // Checked before `field` runs, so a repeated member can't overwrite the value read first.
    if (seen[i]) return false;
    seen[i] = true;
    if (!field(i)) return false;
  }
  for (bool s : seen) {
    if (!s) return false;
  }
  return true;
}

// Appends an element first and lets `element` fill it in place. After a failure `out` still holds
// the elements read so far, the last perhaps half filled, so a caller must discard it on false.
template <class T, class F>
bool read_array(JsonReader& r, std::vector<T>& out, F&& element) {
  if (!r.begin_array("a sequence")) return false;
  for (;;) {
    auto more = r.next_element();
    if (!more) return false;
    if (!*more) return true;
    out.emplace_back();
    if (!element(out.back())) return false;
  }
}

bool read_string(JsonReader& r, std::string& out) {
  auto v = r.read_string();
  if (!v) return false;
  out = std::move(*v);
  return true;
}

// The case numbers below are indexes into kNames; reordering the names means renumbering the
// cases, and it also changes the positional form. The default case is index 3, the last one.
bool read_asset(JsonReader& r, FeedAsset& a) {
  static constexpr std::array<std::string_view, 4> kNames = {"name", "browser_download_url", "size",
                                                             "sha256"};
  return read_record(r, kNames, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read_string(r, a.name);
      case 1:
        return read_string(r, a.browser_download_url);
      case 2: {
        auto v = r.read_u64();
        if (!v) return false;
        a.size = *v;
        return true;
      }
      default:
        return read_string(r, a.sha256);
    }
  });
}

// Same index contract as read_asset: kNames and the cases must change together. Cases 4 and 5
// share the boolean reading and part only at the target, and the default is index 7, the nested
// asset array.
bool read_release(JsonReader& r, FeedRelease& rel) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "schema_version", "tag_name", "name", "body", "draft", "prerelease", "published_at", "assets"};
  return read_record(r, kNames, [&](std::size_t i) {
    switch (i) {
      case 0: {
        auto v = r.read_u32();
        if (!v) return false;
        rel.schema_version = *v;
        return true;
      }
      case 1:
        return read_string(r, rel.tag_name);
      case 2:
        return read_string(r, rel.name);
      case 3:
        return read_string(r, rel.body);
      case 4:
      case 5: {
        auto v = r.read_bool();
        if (!v) return false;
        (i == 4 ? rel.draft : rel.prerelease) = *v;
        return true;
      }
      case 6:
        return read_string(r, rel.published_at);
      default:
        return read_array(r, rel.assets, [&](FeedAsset& a) { return read_asset(r, a); });
    }
  });
}

// Accepts "v" and exactly three dot-separated decimal numbers, each fitting 32 bits: "v1.2.3"
// passes, "v1.2" has two parts, and "v1.2." fails on the empty piece after its last dot.
bool valid_tag(std::string_view tag) {
  if (tag.empty() || tag.front() != 'v') return false;
  tag.remove_prefix(1);
  std::size_t parts = 0;
  for (;;) {
    const auto dot = tag.find('.');
    std::string_view piece = tag.substr(0, dot);
    if (piece.empty()) return false;
    for (char c : piece) {
      if (c < '0' || c > '9') return false;
    }
    // The number itself is not kept; the conversion is there for the range check. 4294967295
    // passes, 4294967296 gives an error code.
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc() || p != piece.data() + piece.size()) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    tag.remove_prefix(dot + 1);
  }
  return parts == 3;
}

// Upper-case hex digits are refused, so a digest has a single accepted spelling.
bool valid_sha256(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// `version` comes without the leading "v". The four targets give four archives and four update
// bundles, and four single files bring the total to twelve.
std::vector<std::string> expected_asset_names(std::string_view version) {
  std::vector<std::string> names;
  names.reserve(12);
  for (auto t : kReleaseTargets) names.push_back(fmt::format("corvane-{}-{}.tar.gz", version, t));
  for (auto t : kReleaseTargets) names.push_back(fmt::format("corvane-{}-{}.corvane-update", version, t));
  names.push_back(fmt::format("venus-data-corvane-{}-armv7.tgz", version));
  names.emplace_back("SHA256SUMS");
  names.emplace_back("SHA256SUMS.sig");
  names.emplace_back("release-signing-public.pem");
  return names;
}

// `out` is written while reading, so its content means something only when this returns true.
bool read_release_feed(std::string_view text, ReleaseFeed& out) {
  if (!is_valid_utf8(text)) return false;
  JsonReader r(text);
  static constexpr std::array<std::string_view, 2> kNames = {"schema_version", "releases"};
  const bool ok = read_record(r, kNames, [&](std::size_t i) {
    if (i == 0) {
      auto v = r.read_u32();
      if (!v) return false;
      out.schema_version = *v;
      return true;
    }
    // Empties the list first, because read_array appends and `out` may have been used before.
    out.releases.clear();
    return read_array(r, out.releases, [&](FeedRelease& rel) { return read_release(r, rel); });
  });
  // A complete record is not enough: finish() also has to accept what follows it.
  return ok && r.finish();
}

// The order of the checks decides which message a feed with several faults gets. `feed_base_url`
// takes part because asset links are compared with the address built from it.
AppResult<std::vector<FeedRelease>> parse_release_feed(std::string_view text,
                                                       std::string_view feed_base_url) {
  ReleaseFeed feed;
  if (!read_release_feed(text, feed)) return Err(AppError::update("Malformed public release feed"));
  if (feed.schema_version != 1 || feed.releases.size() > kMaxFeedReleases) {
    return Err(AppError::update("Unsupported release feed version or size"));
  }
  // Holds views into the tag strings of feed.releases, so that vector must not be changed while
  // the loop runs.
  std::unordered_set<std::string_view> tags;
  tags.reserve(feed.releases.size());
  for (const auto& rel : feed.releases) {
    if (!valid_tag(rel.tag_name)) return Err(AppError::update("Invalid release tag"));
    if (rel.schema_version != 1 || rel.draft || rel.prerelease || !core::parse_rfc3339(rel.published_at)) {
      return Err(AppError::update("Unsupported public release metadata"));
    }
    // Drops the "v", which valid_tag has already established: "v1.2.3" expects names built from
    // "1.2.3".
    const auto names = expected_asset_names(std::string_view(rel.tag_name).substr(1));
    // The names still awaited. Each asset strikes one off; the views point into `names`, which
    // must therefore outlive the set.
    std::unordered_set<std::string_view> open(names.begin(), names.end());
    for (const auto& a : rel.assets) {
      // erase() gives 0 for an unknown name and also for a name met a second time, so one test
      // covers both. The link must match to the letter; a different host or tag in it fails the
      // release.
      const bool ok =
          open.erase(a.name) == 1 &&
          a.browser_download_url == fmt::format("{}/releases/{}/{}", feed_base_url, rel.tag_name, a.name) &&
          a.size != 0 && valid_sha256(a.sha256);
      if (!ok) return Err(AppError::update("Invalid or wrong-version release asset"));
    }
    // Whatever is left was never listed. With the erase test above, this makes the assets exactly
    // the expected set, in any order.
    if (!open.empty()) return Err(AppError::update("Incomplete release assets"));
    if (!tags.insert(rel.tag_name).second) return Err(AppError::update("Duplicate release tag"));
  }
  // The explicit move is needed: a member of a local object is not moved from implicitly, and the
  // list would be copied.
  return std::move(feed.releases);
}

// Both parameters are references used after suspension points, so the caller must keep the client
// and the sources alive until the coroutine has finished.
asio::awaitable<AppResult<std::vector<FeedRelease>>> fetch_release_feed(net::Client& client,
                                                                        const ReleaseSources& sources) {
  net::Request request;
  request.url = fmt::format("{}/v1/releases.json", sources.feed_base_url);
  auto r = co_await client.send(std::move(request));
  if (!r) co_return Err(AppError::network(r.error().text()));
  if (r->status() < 200 || r->status() > 299) {
    // The error body is not read; the message is made from the status alone.
    r->drop();
    co_return Err(
        AppError::update(fmt::format("Release service unavailable: {}", status_with_reason(r->status()))));
  }
  auto body = co_await read_body_capped(*r, kMaxReleaseDocumentBytes, "Release feed exceeds size limit");
  if (!body) co_return Err(std::move(body).error());
  co_return parse_release_feed(*body, sources.feed_base_url);
}

}  // namespace corvane::updater
