/*
 * Answers web requests from a table of embedded files stored gzip-compressed. serve_asset turns
 * the raw path into a table name; HTML pages go on to stamp_asset_version, which inflates the
 * page, inserts the version and tags the result, while other files leave as stored or inflated,
 * according to what the client accepts. Both ways answer 304 when If-None-Match holds the current
 * tag. The table must be sorted by name, with forward slashes, because find_file does a binary
 * search in it.
 */
#include "web/assets/assets.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/ascii_text.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"

namespace corvane::web::assets {

namespace {

constexpr std::string_view kPageType = "text/html; charset=utf-8";
constexpr std::string_view kDefaultType = "application/octet-stream";

// The extensions a web server's usual table maps, first type of each.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
    {"avif", "image/avif"},       {"css", "text/css"},
    {"gif", "image/gif"},         {"htm", "text/html"},
    {"html", "text/html"},        {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},       {"jpg", "image/jpeg"},
    {"js", "text/javascript"},    {"json", "application/json"},
    {"map", "application/json"},  {"mjs", "text/javascript"},
    {"otf", "font/otf"},          {"pdf", "application/pdf"},
    {"png", "image/png"},         {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},          {"txt", "text/plain"},
    {"wasm", "application/wasm"}, {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},       {"woff2", "font/woff2"},
}};

http::Response empty(unsigned status) {
  http::Response r;
  r.status = status;
  return r;
}

// Space passes as well. A header with a control byte other than tab, or a byte above 0x7E, matches
// no tag, so the client gets the full answer.
bool visible_or_tab(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7F);
  });
}

// If-None-Match uses weak comparison, in which W/"ab" and "ab" are equal.
std::string_view drop_weak(std::string_view s) {
  if (s.starts_with("W/")) s.remove_prefix(2);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" decoded to its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a closing `%4` is copied as it is. Decoded bytes
    // are not scanned again: `%2541` becomes `%41`, not `A`.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

http::Response not_modified(std::string tag, std::string_view cache_control) {
  http::Response r;
  r.status = 304;
  r.headers.add("etag", std::move(tag));
  r.headers.add("cache-control", std::string(cache_control));
  return r;
}

}  // namespace

const EmbeddedFile* find_file(EmbeddedTable files, std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  // lower_bound gives the first name not below the key, which for an absent file is a neighbour or
  // the end; hence the equality test.
  const auto it = std::lower_bound(files.begin(), files.end(), key,
                                   [](const EmbeddedFile& f, const std::string& k) { return f.name < k; });
  if (it == files.end() || it->name != key) return nullptr;
  return &*it;
}

std::string_view content_type_for(std::string_view name) {
  const auto slash = name.rfind('/');
  // Dots in directory names must not count: `v1.2/readme` has no extension. A leading dot starts
  // none either, so `.css` gets the default type, while `app.min.JS` is looked up as `js`.
  const std::string_view segment = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = segment.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kDefaultType;
  std::string ext(segment.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return ascii_lower(c); });
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return kDefaultType;
}

std::string weak_tag(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "W/\"";
  for (auto b : digest) {
    tag.push_back(kHex[b >> 4]);
    tag.push_back(kHex[b & 0x0F]);
  }
  tag.push_back('"');
  return tag;
}

std::string gzip_tag(const std::array<std::uint8_t, 32>& digest) {
  std::string tag = weak_tag(digest);
  // Goes before the closing quote, so that W/"ab" becomes W/"ab-gzip" and the suffix is part of
  // the quoted tag.
  tag.insert(tag.size() - 1, "-gzip");
  return tag;
}

std::string gunzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {};
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // Each round appends what inflate put in the buffer. Complete data ends the loop with
  // Z_STREAM_END; input that stops early ends it with Z_BUF_ERROR, and the partial output is then
  // dropped for an empty string.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

http::SharedBytes stored_bytes(const EmbeddedFile& file) {
  return http::SharedBytes::single_copy(file.contents);
}

http::SharedBytes inflated_bytes(const EmbeddedFile& file) {
  // The copy of each file that answers hold now, by the file's place in its
  // table (which lasts as long as the program; so does this, never
  // destroyed under a thread that still answers while the process ends).
  struct Held {
    std::mutex mu;
    std::unordered_map<const EmbeddedFile*, std::weak_ptr<const std::string>> copies;
  };
  static auto& held = *new Held;
  const auto shared = [](const std::shared_ptr<const std::string>& text) {
    // The text goes along as owner because the map holds it weakly: once the last holder lets go,
    // the copy is freed and a later request inflates again.
    return http::SharedBytes::single_copy(*text, text);
  };
  {
    std::lock_guard lock(held.mu);
    if (auto text = held.copies[&file].lock()) return shared(text);
  }
  // Inflated outside the lock: another thread's file need not wait for it.
  auto made = std::make_shared<const std::string>(gunzip(file.contents));
  std::lock_guard lock(held.mu);
  auto& slot = held.copies[&file];
  if (auto text = slot.lock()) return shared(text);  // made meanwhile: one copy all the same
  slot = made;
  return shared(made);
}

bool if_none_match_matches(std::optional<std::string_view> header, std::string_view tag) {
  if (!header || !visible_or_tab(*header) || !visible_or_tab(tag)) return false;
  const std::string_view want = drop_weak(trim_http_blanks(tag));
  std::string_view rest = *header;
  for (;;) {
    const auto comma = rest.find(',');
    // With the tag W/"ab", the header `"x", W/"ab"` fails on its first piece and matches on its
    // second. For the last piece comma is npos and substr takes the rest.
    const std::string_view piece = trim_http_blanks(rest.substr(0, comma));
    if (piece == "*" || drop_weak(piece) == want) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::string stamp_version(std::string_view page, std::string_view version) {
  std::string out;
  out.reserve(page.size());
  for (;;) {
    const auto at = page.find(kVersionPlaceholder);
    if (at == std::string_view::npos) break;
    out.append(page.substr(0, at));
    out.append(version);
    // Moves past the replaced text, so the inserted version is not itself searched for the
    // placeholder.
    page.remove_prefix(at + kVersionPlaceholder.size());
  }
  out.append(page);
  return out;
}

http::Response stamp_asset_version(EmbeddedTable files, std::string_view name, const http::Headers& headers,
                                   std::string_view version) {
  const auto if_none_match = headers.get("if-none-match");
  const EmbeddedFile* file = find_file(files, name);
  if (!file) return empty(404);
  const std::string page = gunzip(file->contents);
  if (!is_valid_utf8(page)) return empty(404);
  std::string body = stamp_version(page, version);
  // Hashed after stamping, so a new version changes the tag of a page with a placeholder even when
  // its file stayed the same.
  std::string tag = "W/\"" + sha256_hex(body) + "\"";
  if (if_none_match_matches(if_none_match, tag)) return not_modified(std::move(tag), kPageCacheControl);
  http::Response r;
  r.headers.add("content-type", std::string(kPageType));
  r.headers.add("cache-control", std::string(kPageCacheControl));
  r.headers.add("etag", std::move(tag));
  r.body = std::move(body);
  return r;
}

http::Response serve_asset(EmbeddedTable files, std::string_view raw_path, const http::Headers& headers,
                           std::string_view version) {
  const std::string decoded = percent_decode(raw_path);
  // Checked after decoding, since `%FF` is plain ASCII until then.
  if (!is_valid_utf8(decoded)) {
    http::Response r;
    r.status = 400;
    r.headers.add("content-type", "text/plain; charset=utf-8");
    r.body = "Invalid URL: the path is not valid UTF-8";
    return r;
  }
  std::string_view name = decoded;
  while (name.starts_with('/')) name.remove_prefix(1);
  // One `ui/` is dropped: `/ui/app.js` and `/app.js` name the same file, and `/ui/` becomes empty
  // and gives the index page.
  if (name.size() > 2 && name.starts_with("ui/")) name.remove_prefix(3);
  if (name.empty()) return stamp_asset_version(files, "index.html", headers, version);
  if (name == "evcs" || name.starts_with("evcs/")) return empty(404);
  if (name.ends_with(".html")) return stamp_asset_version(files, name, headers, version);

  const EmbeddedFile* file = find_file(files, name);
  if (!file) return empty(404);
  // Each encoding is a representation of its own, with its own tag.
  const bool gzip = http::accepts_gzip(headers);
  // The digest comes from the table, so a 304 needs no inflating or hashing.
  std::string tag = gzip ? gzip_tag(file->digest) : weak_tag(file->digest);
  if (if_none_match_matches(headers.get("if-none-match"), tag)) {
    auto r = not_modified(std::move(tag), kAssetCacheControl);
    r.headers.add("vary", "accept-encoding");
    return r;
  }
  http::Response r;
  r.headers.add("content-type", std::string(content_type_for(file->name)));
  r.headers.add("cache-control", std::string(kAssetCacheControl));
  r.headers.add("etag", std::move(tag));
  // One URL has two possible bodies; without vary a cache could hand gzip bytes to a client that
  // does not accept them.
  r.headers.add("vary", "accept-encoding");
  if (gzip) {
    r.headers.add("content-encoding", "gzip");
    r.shared_body = stored_bytes(*file);
  } else {
    r.shared_body = inflated_bytes(*file);
  }
  return r;
}

http::Response index_page(EmbeddedTable files, bool setup_required, const http::Headers& headers,
                          std::string_view version) {
  // The tag comes from the page's content, so a browser that holds the wizard gets no 304 in place
  // of a differing index page once setup is done.
  return stamp_asset_version(files, setup_required ? "wizard.html" : "index.html", headers, version);
}

http::Response wizard_page(EmbeddedTable files, const http::Headers& headers, std::string_view version) {
  return stamp_asset_version(files, "wizard.html", headers, version);
}

http::Response login_page(EmbeddedTable files, const http::Headers& headers, std::string_view version) {
  return stamp_asset_version(files, "login.html", headers, version);
}

}  // namespace corvane::web::assets
