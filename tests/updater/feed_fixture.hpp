// Release feeds for the tests: a valid document with the twelve assets of
// each release, as JSON to be changed case by case.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "updater/release_feed.hpp"

namespace corvane::updater::testing {

// `tag` needs at least one character: the first, normally "v", is dropped to get the version for
// the asset names, so "v1.0.0" asks for those of 1.0.0. The ordered type keeps the keys as written
// here, and the positional form in feed_test.cpp is derived from that order.
inline nlohmann::ordered_json feed_release(std::string_view base, std::string_view tag) {
  nlohmann::ordered_json assets = nlohmann::ordered_json::array();
  for (const auto& name : expected_asset_names(tag.substr(1))) {
    assets.push_back(
        {{"name", name},
         {"browser_download_url", std::string(base) + "/releases/" + std::string(tag) + "/" + name},
         {"size", 1234},
         {"sha256", std::string(64, 'a')}});
  }
  return {{"schema_version", 1},
          {"tag_name", tag},
          {"name", "Release " + std::string(tag)},
          {"body", "Notes of " + std::string(tag)},
          {"draft", false},
          {"prerelease", false},
          {"published_at", "2026-01-02T03:04:05Z"},
          {"assets", assets}};
}

// Releases follow the order of `tags`. Neither form nor repetition is checked, so a test can also
// build a faulty feed.
inline nlohmann::ordered_json feed_document(std::string_view base,
                                            std::initializer_list<std::string_view> tags) {
  nlohmann::ordered_json releases = nlohmann::ordered_json::array();
  for (auto t : tags) releases.push_back(feed_release(base, t));
  return {{"schema_version", 1}, {"releases", releases}};
}

}  // namespace corvane::updater::testing
