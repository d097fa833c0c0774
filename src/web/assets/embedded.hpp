// The web interface's files as compiled into the program: one table sorted
// by name (byte order), each file gzip-compressed with the SHA-256 digest of
// its plain bytes. The table is generated at build time from webui/
// (tools/embed_webui.py --gzip).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::web::assets {

struct EmbeddedFile {
  std::string_view name;  // "js/login.js": relative, "/" separators
  std::string_view contents;             // one gzip member
  std::array<std::uint8_t, 32> digest;  // SHA-256 of the plain bytes
};

using EmbeddedTable = std::span<const EmbeddedFile>;

// The program's own set (the generated source).
EmbeddedTable webui_files();
// The API viewer's files.
EmbeddedTable docs_files();

}  // namespace corvane::web::assets
