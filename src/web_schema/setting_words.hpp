// A setting in an owner's words, from the settings schema: what it is
// called and what it takes. The refusals of a configuration reader use them
// to say which setting was refused and what it would take, instead of the
// reader's own terms ("expected u16").
#pragma once

#include <string>
#include <string_view>

#include "config/io/key_path.hpp"
#include "config/io/read_error.hpp"

namespace corvane::web_schema {

struct SettingWords {
  std::string title;  // "Port"; empty where the schema has no such setting
  // "a whole number from 1 to 65535", "a number of at least 0.01", "one of:
  // dummy, alfen, ..."; empty where the schema states nothing beyond the
  // setting's type.
  std::string accepts;
};

// The words of the setting at `at` (keys, and list positions for a list's
// elements).
SettingWords setting_words(const config::KeyPath& at);

// A reader's failure as an owner reads it.
struct ReadRefusal {
  std::string field;  // the setting's place (web.port, charger_integration.port); empty for the document
  std::string value;  // the value found as written; empty for a secret or where none was found
  // "web.port: 99999 is not a whole number from 1 to 65535": the place and
  // what was wrong, with what the setting takes as the schema states it;
  // the reader's message where it did not describe the failure.
  std::string text;
  // The words under the setting's field in a form, without its place or a
  // value's name that the form does not show: "Must be a port from 1 to
  // 65535", "Must be a whole number from 100 to 30000", "Choose one of:
  // Home, Charge, Charge Lite, Charge Core" (the choices by the labels the
  // form shows); the text without its place where nothing better is known.
  std::string words;
};
ReadRefusal describe_read_error(const config::ReadError& error);

// A YAML reader's refusal of a file (its message, "did not find expected
// ',' or ']' at line 2 column 1") as an owner reads it: what is wrong in
// the file and where ("a list opened with [ is not closed with ] (line 2,
// column 1)"); a file that is no text at all is said to be so. Messages it
// does not know are given as they are.
std::string describe_yaml_error(std::string_view message);

}  // namespace corvane::web_schema
