// The web interface's files as compiled into the program: one table sorted
// by name (byte order), each file with its bytes and SHA-256 digest. The
// table is generated at build time from webui/ (tools/embed_webui.py).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::web::assets {

struct EmbeddedFile {
  std::string_view name;  // "js/login.js": relative, "/" separators
  std::string_view contents;
  std::array<std::uint8_t, 32> digest;  // SHA-256 of contents
};

using EmbeddedTable = std::span<const EmbeddedFile>;

// The program's own set (the generated source).
EmbeddedTable webui_files();
// The API viewer's files, gzip-compressed; digests of the plain bytes.
EmbeddedTable docs_files();

}  // namespace corvane::web::assets
