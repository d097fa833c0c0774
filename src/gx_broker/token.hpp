// The GX's token API answer: {"token_name": ..., "password": ...} (unknown
// members ignored, none missing or repeated, both strings), or the two values
// as a two-element array in that order.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::gx_broker {

struct IssuedToken {
  std::string token_name;
  std::string password;
};

Result<IssuedToken, std::string> parse_issued_token(std::string_view body);

// The token the GX issued for `device_id`: the name "token/evcharger/" and
// the device id, a password of 1-256 characters from "!" to "~".
bool token_fits(const IssuedToken& token, std::string_view device_id);

}  // namespace corvane::gx_broker
