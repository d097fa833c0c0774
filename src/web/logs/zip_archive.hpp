// The one-entry zip archive that the log download and the support bundle
// answer with: built in memory, Deflate-compressed through zlib.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "web/http/message.hpp"

namespace corvane::web::logs {

// A zip file holding one entry named `name` with `data`: Deflate at zlib's
// default level, dated 1980-01-01 00:00:00 (the clock is not read), made on
// Unix as a regular file with mode 0644. Fails with the writer's text (an
// entry too large for a plain zip, or a compressor fault); no partial
// archive is ever given.
Result<std::string, std::string> zip_single_entry(std::string_view name, std::string_view data);

// The answer carrying that archive: 200, content type "application/zip" and
// the given content-disposition value.
Result<http::Response, std::string> build_zip_archive(std::string_view name, std::string_view data,
                                                      std::string_view content_disposition);

}  // namespace corvane::web::logs
