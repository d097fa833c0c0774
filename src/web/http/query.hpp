// The one typed query-string reader of the web API.
//
// A query type declares how it is read from the decoded parameters:
//
//   struct LimitQuery {
//     std::optional<std::uint32_t> limit;
//     static Result<LimitQuery, std::string> from_query(QueryFields& q) {
//       auto limit = q.optional<std::uint32_t>("limit");
//       if (!limit) return Err(std::move(limit).error());
//       return LimitQuery{*limit};
//     }
//   };
//
//   auto query = http::read_query<LimitQuery>(req);
//   if (!query) co_return query.error().response();
//
// The query is split at "&" and "=", "+" stands for a blank and
// percent-escapes are decoded (a sequence that is not UTF-8 is replaced by
// U+FFFD). Parameters the type does not read are ignored; one that appears
// twice is refused when the type reads it. A failure is answered 400 with
// "Failed to deserialize query string: " and the message, which names the
// parameter.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "web/http/json_body.hpp"
#include "web/http/message.hpp"

namespace corvane::web::http {

// The decoded parameters in the order of the query.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query);

class QueryFields;

template <class T>
concept QueryType = requires(QueryFields& q) {
  { T::from_query(q) } -> std::same_as<Result<T, std::string>>;
};

class QueryFields {
 public:
  explicit QueryFields(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}

  // The parameter's value; absent: "missing field `key`".
  template <class T>
  Result<T, std::string> required(std::string_view key) const {
    auto raw = find(key);
    if (!raw) return Err(std::move(raw).error());
    if (!*raw) return Err("missing field `" + std::string(key) + "`");
    return parse<T>(key, **raw);
  }

  // Absent: nothing.
  template <class T>
  Result<std::optional<T>, std::string> optional(std::string_view key) const {
    auto raw = find(key);
    if (!raw) return Err(std::move(raw).error());
    if (!*raw) return std::optional<T>{};
    auto v = parse<T>(key, **raw);
    if (!v) return Err(std::move(v).error());
    return std::optional<T>(std::move(v).value());
  }

  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  // The value of `key` (nullptr when absent); an error when it repeats.
  Result<const std::string*, std::string> find(std::string_view key) const;

  template <class T>
  static Result<T, std::string> parse(std::string_view key, const std::string& text);

  std::vector<std::pair<std::string, std::string>> pairs_;
};

namespace detail {
// Messages name the parameter: "limit: invalid digit found in string".
Result<bool, std::string> parse_query_bool(std::string_view key, std::string_view text);
Result<std::uint64_t, std::string> parse_query_unsigned(std::string_view key, std::string_view text,
                                                        std::uint64_t max);
Result<std::int64_t, std::string> parse_query_signed(std::string_view key, std::string_view text,
                                                     std::int64_t min, std::int64_t max);
Result<double, std::string> parse_query_float(std::string_view key, std::string_view text);
}  // namespace detail

template <class T>
Result<T, std::string> QueryFields::parse(std::string_view key, const std::string& text) {
  if constexpr (std::is_same_v<T, std::string>) {
    return text;
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::parse_query_bool(key, text);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto v = detail::parse_query_unsigned(key, text, std::numeric_limits<T>::max());
    if (!v) return Err(std::move(v).error());
    return static_cast<T>(v.value());
  } else if constexpr (std::is_integral_v<T>) {
    auto v = detail::parse_query_signed(key, text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!v) return Err(std::move(v).error());
    return static_cast<T>(v.value());
  } else if constexpr (std::is_floating_point_v<T>) {
    auto v = detail::parse_query_float(key, text);
    if (!v) return Err(std::move(v).error());
    return static_cast<T>(v.value());
  } else {
    static_assert(std::is_same_v<T, void>, "no query reading for this type");
  }
}

// The 400 refusal for a query that cannot be read.
InputRejection query_rejection(std::string_view message);

template <QueryType T>
Result<T, InputRejection> read_query(const Request& req) {
  QueryFields fields(parse_query_pairs(req.query()));
  auto out = T::from_query(fields);
  if (!out) return Err(query_rejection(out.error()));
  return std::move(out).value();
}

}  // namespace corvane::web::http
