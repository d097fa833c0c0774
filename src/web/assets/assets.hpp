// Serving the embedded web interface: pages stamped with the program version,
// the other files with their precomputed entity tags and year-long caching,
// conditional requests answered with 304. Files are stored gzip-compressed:
// clients that take gzip get the stored bytes, the others the inflated ones,
// either shared by the answers, never copied into each.
// The table and the version are parameters so that tests can serve a small
// set.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/assets/embedded.hpp"
#include "web/http/message.hpp"

namespace corvane::web::assets {

// The text in pages that serving replaces by the program version.
inline constexpr std::string_view kVersionPlaceholder = "__CORVANE_ASSET_VERSION__";
inline constexpr std::string_view kPageCacheControl = "no-cache";
inline constexpr std::string_view kAssetCacheControl = "public, max-age=31536000, immutable";

// The file of that exact name ("\" read as "/"), or null.
const EmbeddedFile* find_file(EmbeddedTable files, std::string_view name);

// Media type by the extension of the name's last segment;
// "application/octet-stream" when none is known.
std::string_view content_type_for(std::string_view name);

// W/"<64 hex digits>".
std::string weak_tag(const std::array<std::uint8_t, 32>& digest);
// W/"<64 hex digits>-gzip": the tag of the gzip-encoded form.
std::string gzip_tag(const std::array<std::uint8_t, 32>& digest);

// The plain bytes of a gzip member; empty when the data is not gzip.
std::string gunzip(std::string_view data);

// The file's bytes as an answer's body, without a copy: as stored (gzip),
// or inflated. The inflated bytes are one copy, made when an answer asks
// for them while no answer holds them and shared by every answer that asks
// meanwhile: clients that take no gzip (browsers all do) cost no copy each,
// and nothing is kept once none of them is being answered.
http::SharedBytes stored_bytes(const EmbeddedFile& file);
http::SharedBytes inflated_bytes(const EmbeddedFile& file);

// Weak comparison of an "if-none-match" value with a tag; no value never
// matches.
bool if_none_match_matches(std::optional<std::string_view> header, std::string_view tag);

// Every occurrence of the placeholder replaced by `version`, left to right.
std::string stamp_version(std::string_view page, std::string_view version);

// One page by file name: inflated, stamped, tagged from the stamped text, 304 when
// the request's tag matches, 404 when absent or not UTF-8.
http::Response stamp_asset_version(EmbeddedTable files, std::string_view name, const http::Headers& headers,
                                   std::string_view version);

// GET /{*path}: `raw_path` is the request path as sent (still
// percent-encoded); a decoded path that is not UTF-8 is answered 400.
http::Response serve_asset(EmbeddedTable files, std::string_view raw_path, const http::Headers& headers,
                           std::string_view version);

// GET / and /index.html: the wizard while setup is required, else the
// application.
http::Response index_page(EmbeddedTable files, bool setup_required, const http::Headers& headers,
                          std::string_view version);
http::Response wizard_page(EmbeddedTable files, const http::Headers& headers, std::string_view version);
http::Response login_page(EmbeddedTable files, const http::Headers& headers, std::string_view version);

}  // namespace corvane::web::assets
