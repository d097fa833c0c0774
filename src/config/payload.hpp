// Reading a configuration document with the place of a failure, shared by
// the configuration save of the web API and the start-up configuration step.
#pragma once

#include "config/io/doc_value.hpp"
#include "config/io/read_error.hpp"
#include "config/model.hpp"

namespace corvane::config {

// Reads the document (consumed) with the keys, types and defaults of
// Config::from_yaml_value; a failure carries the key path of the offending
// member in ReadError::path (its text form, KeyPath::to_string, is the
// location the API reports: "." for the root). Left-out keys take the values
// of Config::default_config(`defaults`): the start-up reads "config.yaml"
// with the built-in ones, a save of the web interface without the built-in
// charger address.
ReadResult<Config> parse_config_with_path(DocValue document,
                                          Config::Defaults defaults = Config::Defaults::BuiltIn);

}  // namespace corvane::config
