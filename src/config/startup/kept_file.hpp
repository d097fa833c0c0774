// The kept settings file: in settings recovery its owner downloads the file
// that failed to load, to repair it and upload it again. It leaves the
// device as UTF-8 text with the value of every key that names a secret
// (names_a_secret) blanked, whatever shape the file has, and, where a
// secret may stand (settings_shape), of every key the reader does not take;
// the user part of every address goes too. It is read within a bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/io/load.hpp"
#include "core/error.hpp"

namespace corvane::config::startup {

// The largest kept file that is read and offered: the bound of what a start
// reads. A larger file is not read at all: its download is refused, and its
// owner copies it from the device instead.
inline constexpr std::uint64_t kKeptFileLimit = kConfigFileLimit;

// The most anchors and blanked places the blanking of a file that parses
// follows; a file with more is blanked line by line, as one that does not
// parse.
inline constexpr std::size_t kMaxKeptFilePlaces = 4096;

// What the settings reader takes where a secret may stand, from its own
// tables: at the top, and in each section with a setting whose name names a
// secret (charger_integration, web, updates). There the kept file keeps
// only what the reader knows; a misspelt secret ("pasword", "pwd") goes.
struct RecordKeys {
  std::vector<std::string_view> keys;       // every key it takes, aliases too
  std::vector<std::string_view> positions;  // the key each element of its list form fills
  bool takes(std::string_view key) const;
};
struct SettingsShape {
  RecordKeys top;
  std::vector<std::pair<std::string_view, RecordKeys>> secret_sections;
  // The section under this top-level key, where it holds a secret.
  const RecordKeys* secret_section(std::string_view key) const;
};
const SettingsShape& settings_shape();

struct KeptFile {
  enum class State : std::uint8_t {
    Gone,      // no file
    TooLarge,  // more than kKeptFileLimit bytes: not read
    NotText,   // neither UTF-8 nor UTF-16 text: not offered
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

// The file, read (at most kKeptFileLimit bytes) and made the kept file
// (kept_file_of). Blocks.
AppResult<KeptFile> read_kept_file(const std::filesystem::path& config_path);

// The kept file of a file's bytes: UTF-8 text as it is and UTF-16 text
// (utf16_text: with its byte order mark, as an editor saves "Unicode", and
// not UTF-8 behind one) turned into UTF-8, with a first line that says so,
// each blanked (blank_secret_values); anything else, and text that holds a
// NUL, is NotText.
KeptFile kept_file_of(std::string_view bytes);

// The blanking of UTF-8 text. Where it parses as YAML, through the parser:
// the value of every mapping key that names a secret, however the key is
// written (quoted, escaped, explicit, an alias; a key that is no scalar
// counts as one), wherever its value is (on the next line, over several, in
// a flow mapping, an alias: then the anchored value), and every node whose
// tag names a secret (the reader makes the tag a key), becomes "" in place,
// an anchor kept in front of it. Where a secret may stand the same goes for
// the value of a key the reader does not take there, an element of a
// record's list form beyond the keys it fills or at a secret's, a record
// written as a scalar, and a mapping inside a setting's value. The user
// part of an address in any value or key goes (http://@host, @host for
// u:p@host); a comment that names a secret or holds such an address
// becomes "#" alone; the rest stays as written. Where it does not parse
// (or the parsed blanking cannot be confirmed), blank_secret_lines.
std::string blank_secret_values(std::string_view text);

// Line by line, failing closed: every line that may hold a secret is left
// out, with every line deeper than it or going on from it (an open quote
// or flow collection, also behind a tag or an anchor, a tab in front, a
// line that starts no entry of its own), and stands as a line of "#" alone;
// a note at the end says how many were left out. A line may hold a secret
// when it holds a secret's word, an escape (in a quoted text or a tag), an
// explicit key, a character YAML does not take, an anchor or an alias, or
// where the reader knows no place for it: at the top, anything but a key
// it takes (a section that holds a secret with nothing on its line); in
// such a section, anything but a key it takes with a value that opens
// nothing, and deeper, than its text or list items. A line where an
// address's user part may begin goes when a line goes on from it. In every
// other line the user part of an address goes.
std::string blank_secret_lines(std::string_view text);

}  // namespace corvane::config::startup
