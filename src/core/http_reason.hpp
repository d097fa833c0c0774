// The standard reason phrases of HTTP status codes, for the server's status
// lines and for the texts of failed outside requests.
#pragma once

#include <string_view>

namespace corvane::core {

// "Service Unavailable" for 503; "" for a code without a standard phrase.
std::string_view http_reason_phrase(unsigned status);

}  // namespace corvane::core
