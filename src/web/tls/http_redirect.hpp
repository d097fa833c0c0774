// The answer to a plain-HTTP request that arrives on the HTTPS port: a
// permanent redirect to the same host and port over HTTPS, or a fixed 400
// when the request head is unusable. Written as raw bytes; one request per
// connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::web::tls {

inline constexpr std::size_t kRequestHeadLimit = 8192;

inline constexpr std::string_view kBadRequestAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Position of the first CR LF CR LF in `filled`, if any.
std::optional<std::size_t> find_head_end(std::string_view filled);

// The whole answer for a request head (the bytes before the first
// CR LF CR LF) received on local port `local_port`.
std::string plain_http_answer(std::string_view head, std::uint16_t local_port);

}  // namespace corvane::web::tls
