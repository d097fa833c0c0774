/*
 * Reads the token API's JSON answer and decides whether the token belongs to the device that
 * asked. parse_issued_token checks only the shape, as an object or a two-element array, and
 * returns a message on failure; token_fits then checks the contents. Call both before using a
 * token, since a well-formed answer may still carry another device's name or an unusable password.
 */
#include "gx_broker/token.hpp"

#include "persistence/json_reader.hpp"

namespace corvane::gx_broker {

Result<IssuedToken, std::string> parse_issued_token(std::string_view body) {
  using persistence::JsonReader;
  JsonReader r(body);
  IssuedToken out;
  // The object form is tried on a copy, so that when the body is not an object, r still stands at
  // the start for the array form.
  JsonReader probe = r;
  if (probe.begin_object("struct IssuedToken")) {
    (void)r.begin_object("struct IssuedToken");
    bool have_name = false;
    bool have_password = false;
    for (;;) {
      auto key = r.next_key();
      if (!key) return Err(key.error().to_string());
      if (!*key) break;
      const bool is_name = **key == "token_name";
      if (!is_name && **key != "password") {
        if (auto skipped = r.skip_value(); !skipped) return Err(skipped.error().to_string());
        continue;
      }
      bool& seen = is_name ? have_name : have_password;
      // A repeated member is refused before its value is read, so a later value cannot replace the
      // first.
      if (seen) return Err(r.duplicate_field(**key).to_string());
      seen = true;
      auto value = r.read_string();
      if (!value) return Err(value.error().to_string());
      (is_name ? out.token_name : out.password) = std::move(*value);
    }
    if (!have_name) return Err(r.missing_field("token_name").to_string());
    if (!have_password) return Err(r.missing_field("password").to_string());
  } else {
    if (auto b = r.begin_array("struct IssuedToken"); !b) return Err(b.error().to_string());
    for (std::string* field : {&out.token_name, &out.password}) {
      auto more = r.next_element();
      if (!more) return Err(more.error().to_string());
      // One element is too few and fails here; with three, the extra one is caught after the loop.
      if (!*more) return Err(std::string("invalid length, expected struct IssuedToken with 2 elements"));
      auto value = r.read_string();
      if (!value) return Err(value.error().to_string());
      *field = std::move(*value);
    }
    auto more = r.next_element();
    if (!more) return Err(more.error().to_string());
    if (*more) return Err(std::string("trailing characters"));
  }
  // Refuses a body with anything left over after the value.
  if (auto end = r.finish(); !end) return Err(end.error().to_string());
  return out;
}

bool token_fits(const IssuedToken& token, std::string_view device_id) {
  constexpr std::string_view kPrefix = "token/evcharger/";
  // Comparing sizes first makes the substr calls safe, as the name then holds at least the 16
  // prefix characters. For device id "ab12" the name must be exactly 20 characters long.
  if (token.token_name.size() != kPrefix.size() + device_id.size() ||
      std::string_view(token.token_name).substr(0, kPrefix.size()) != kPrefix ||
      std::string_view(token.token_name).substr(kPrefix.size()) != device_id) {
    return false;
  }
  if (token.password.empty() || token.password.size() > 256) return false;
  for (char c : token.password) {
    // Bytes from 0x80 up are refused whether char is signed or not: they are either negative, so
    // below 0x21, or above 0x7E.
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace corvane::gx_broker
