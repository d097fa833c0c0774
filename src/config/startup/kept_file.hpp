// The kept settings file: in settings recovery its owner downloads the file
// that failed to load, to repair it and upload it again. It leaves the
// device with the value of every key that names a secret (names_a_secret)
// blanked, whatever shape the file has, and is read within a bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvane::config::startup {

// The largest kept file that is read and offered, hundreds of times a real
// settings file and no more than an upload takes back. A larger file is
// not read at all: its download is refused, and its owner copies it from
// the device instead.
inline constexpr std::uint64_t kKeptFileLimit = 1024 * 1024;

// The most anchors and secret values the blanking of a file that parses
// follows; a file with more is blanked line by line, as one that does not
// parse, and one with more aliased secrets than that has every anchored
// value blanked.
inline constexpr std::size_t kMaxKeptFilePlaces = 4096;

struct KeptFile {
  enum class State : std::uint8_t {
    Gone,      // no file
    TooLarge,  // more than kKeptFileLimit bytes: not read
    Text,      // read and blanked
  };
  State state = State::Gone;
  std::string text;
};

// The size of the kept file in bytes; none when it is gone. Blocks.
AppResult<std::optional<std::uint64_t>> kept_file_size(const std::filesystem::path& config_path);

// What reading and blanking a kept file of `size` bytes holds at most, the
// answer made of it included.
std::size_t kept_file_room(std::uint64_t size);

// The file, read (at most kKeptFileLimit bytes) and blanked. Blocks.
AppResult<KeptFile> read_kept_file(const std::filesystem::path& config_path);

// The blanking. Where the text parses as YAML, through the parser: the
// value of every mapping key that names a secret, however the key is
// written (quoted, escaped, explicit, an alias) and wherever its value is
// (on the next line, over several, in a flow mapping, an alias: then the
// anchored value), becomes "" in place, an anchor kept in front of it; the
// rest stays as written. Where it does not parse (or the parsed blanking
// cannot be confirmed), blank_secret_lines, and then through the parser
// too where what is left parses.
std::string blank_secret_values(std::string_view text);

// Line by line, failing closed: the value of every key whose name holds a
// secret's word, whatever separates the name from its colon and value,
// becomes "", and every line that goes on with it is left out; so is every
// line whose key cannot be told (an escaped or multi-line quoted key, an
// alias as a key, an explicit key's value), with what goes on from it. An
// anchor that such a value aliases has its own value blanked.
std::string blank_secret_lines(std::string_view text);

}  // namespace corvane::config::startup
