// Rate limiting of the endpoints that carry credentials or start expensive
// or state-changing work: fixed 60-second windows per client address and
// limit class; the excess is refused with 429 and a retry hint.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ports/clock.hpp"
#include "web/http/message.hpp"

namespace corvane::web::rate_limit {

enum class RateLimitClass : std::uint8_t { Credentials, Operations };

inline constexpr std::uint32_t kCredentialsLimit = 12;
inline constexpr std::uint32_t kOperationsLimit = 30;
inline constexpr std::chrono::seconds kWindow{60};
inline constexpr std::chrono::seconds kStaleAfter{600};

// The class of a request by its method and exact path; none: not limited.
std::optional<RateLimitClass> classify(std::string_view method, std::string_view path);

struct RateLimitEntry {
  ports::MonoTime window_start{};
  std::uint32_t count = 0;
};

// The process-wide table of counters; one lock, held only for a check.
class RateLimitTable {
 public:
  // Allowed: nothing; refused: the whole seconds (at least 1) after which
  // the client may retry.
  std::optional<std::uint64_t> check(const std::string& client, RateLimitClass cls, ports::MonoTime now);

  std::size_t size() const;

  // The table every router of the process shares.
  static std::shared_ptr<RateLimitTable> process_table();

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, RateLimitClass>, RateLimitEntry> entries_;
};

// 429 {"error":"rate_limited","retry_after_secs":n} with "retry-after" n.
http::Response rate_limited_response(std::uint64_t retry_after_secs);

// The middleware: unclassified requests pass untouched; classified ones are
// counted per client address (127.0.0.1 when the request carries none).
std::shared_ptr<const http::Filter> limit_filter(std::shared_ptr<RateLimitTable> table,
                                                std::shared_ptr<const ports::Clock> clock);

}  // namespace corvane::web::rate_limit
