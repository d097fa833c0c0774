// application/x-www-form-urlencoded text, as HTML forms and most HTTP APIs
// read it: query strings ("filter=car%2Cerr") and form bodies.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::net {

// One component: letters, digits and "*-._" stay, a space becomes "+",
// every other byte "%XX" (upper-case hex).
std::string form_encode(std::string_view text);

// "k1=v1&k2=v2", each side encoded as above.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// A URL with the encoded pairs appended as its query ("?" or "&").
std::string with_query(std::string_view url, const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace corvane::net
