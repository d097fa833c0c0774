// The kept settings file of settings recovery as its owner downloads it:
// whatever the file holds, the kept text, where the reader takes it, holds
// nothing under a key that names a secret and no URL with a user part.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "config/io/yaml_reader.hpp"
#include "config/startup/kept_file.hpp"
#include "core/secret_name.hpp"
#include "fuzz_support.hpp"

using namespace corvane;

namespace {

// A value with any text, number or truth in it.
bool holds_something(const config::DocValue& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.as_string().empty();
  if (v.is_seq()) {
    for (const auto& item : v.as_seq()) {
      if (holds_something(item)) return true;
    }
    return false;
  }
  if (v.is_map()) {
    for (const auto& e : v.as_map()) {
      if (holds_something(e.value)) return true;
    }
    return false;
  }
  return true;
}

// A text with something between a "://" and an "@" after it.
bool holds_user_part(std::string_view text) {
  const auto scheme = text.find("://");
  const auto at = text.rfind('@');
  return scheme != std::string_view::npos && at != std::string_view::npos && at > scheme + 3;
}

bool secret_left(const config::DocValue& v) {
  if (v.is_string()) return holds_user_part(v.as_string());
  if (v.is_seq()) {
    for (const auto& item : v.as_seq()) {
      if (secret_left(item)) return true;
    }
  } else if (v.is_map()) {
    for (const auto& e : v.as_map()) {
      if ((names_a_secret(e.key) && holds_something(e.value)) || holds_user_part(e.key) || secret_left(e.value))
        return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto kept = config::startup::kept_file_of(fuzz::as_text(data, size));
  if (kept.state != config::startup::KeptFile::State::Text) return 0;
  const std::string& blanked = kept.text;
  auto read = config::parse_yaml_document(blanked);
  if (read && secret_left(*read)) {
    std::fprintf(stderr, "a secret is left in:\n%s\n", blanked.c_str());
    std::abort();
  }
  return 0;
}
