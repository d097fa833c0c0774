#include "config/startup/kept_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include "config/io/yaml_parser.hpp"
#include "core/secret_name.hpp"
#include "core/unique_fd.hpp"

namespace corvane::config::startup {

namespace {

// Deeper nesting than this is not followed (the reader refuses it too).
constexpr int kMaxDepth = 128;

using Event = YamlEvent;

// A stretch of the text to blank, in characters as the parser counts them
// (a byte order mark not counted), with the anchor to keep in front.
struct Place {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string anchor;
};

// The secret values of a text that parses, found through the parser's
// events: the key as the parser reads it (escapes, quotes, explicit keys,
// an alias of a key) decides, and the value's whole node is blanked; an
// alias there has the node it names blanked.
class SecretPlaces {
 public:
  explicit SecretPlaces(std::string_view text) : yaml_(text) {}

  // False when the text does not parse, nests too deep or holds more
  // anchors or secrets than are followed. Every document is walked.
  bool run() {
    Event ev;
    if (!next(ev)) return false;  // stream start
    for (;;) {
      Event doc;
      if (!next(doc)) return false;
      if (doc.e.type == YAML_STREAM_END_EVENT) return true;
      Event root;
      if (!next(root)) return false;
      Node node;
      if (!walk(root, 0, node)) return false;
      Event end;
      if (!next(end)) return false;  // document end
    }
  }

  std::vector<Place> places;

 private:
  struct Node {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string anchor;
  };
  struct Anchored {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::optional<std::string> text;  // a scalar's
  };

  bool next(Event& ev) {
    if (!yaml_parser_parse(&parser_, &ev.e)) return false;
    ev.live = true;
    return true;
  }

  static std::string text_of(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

  bool remember(const yaml_char_t* anchor, const Node& node, std::optional<std::string> text) {
    if (!anchor) return true;
    anchors_.insert_or_assign(text_of(anchor), Anchored{node.begin, node.end, std::move(text)});
    return anchors_.size() <= kMaxKeptFilePlaces;
  }

  bool add(Place place) {
    places.push_back(std::move(place));
    return places.size() <= kMaxKeptFilePlaces;
  }

  // Blanks the value of a secret key: its node, or the node an alias names.
  bool blank(const yaml_event_t& e, const Node& value) {
    if (e.type == YAML_SCALAR_EVENT && e.data.scalar.length == 0) return true;
    if (e.type != YAML_ALIAS_EVENT) return add(Place{value.begin, value.end, value.anchor});
    const std::string name = text_of(e.data.alias.anchor);
    const auto it = anchors_.find(name);
    // An alias of nothing holds nothing (and the reader refuses it).
    if (it == anchors_.end() || (it->second.text && it->second.text->empty())) return true;
    return add(Place{it->second.begin, it->second.end, name});
  }

  bool walk(const Event& ev, int depth, Node& out) {
    const yaml_event_t& e = ev.e;
    if (depth > kMaxDepth) return false;
    out.begin = e.start_mark.index;
    switch (e.type) {
      case YAML_ALIAS_EVENT:
        out.end = e.end_mark.index;
        return true;
      case YAML_SCALAR_EVENT: {
        out.end = e.end_mark.index;
        out.anchor = text_of(e.data.scalar.anchor);
        const auto& s = e.data.scalar;
        return remember(s.anchor, out, std::string(reinterpret_cast<const char*>(s.value), s.length));
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool map = e.type == YAML_MAPPING_START_EVENT;
        const yaml_char_t* anchor = map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
        out.anchor = text_of(anchor);
        for (;;) {
          Event child;
          if (!next(child)) return false;
          if (child.e.type == YAML_SEQUENCE_END_EVENT || child.e.type == YAML_MAPPING_END_EVENT) {
            out.end = child.e.end_mark.index;
            break;
          }
          Node key;
          if (!walk(child, depth + 1, key)) return false;
          if (!map) continue;
          // The key's name as the reader takes it: a scalar's text, or the
          // text of the scalar an alias names.
          std::optional<std::string> name;
          if (child.e.type == YAML_SCALAR_EVENT) {
            name.emplace(reinterpret_cast<const char*>(child.e.data.scalar.value),
                         child.e.data.scalar.length);
          } else if (child.e.type == YAML_ALIAS_EVENT) {
            if (auto it = anchors_.find(text_of(child.e.data.alias.anchor)); it != anchors_.end()) {
              name = it->second.text;
            }
          }
          Event value_ev;
          if (!next(value_ev)) return false;
          Node value;
          if (!walk(value_ev, depth + 1, value)) return false;
          if (name && names_a_secret(*name) && !blank(value_ev.e, value)) return false;
        }
        return remember(anchor, out, std::nullopt);
      }
      default:
        return false;
    }
  }

  YamlParser yaml_;
  yaml_parser_t& parser_ = yaml_.get();
  std::map<std::string, Anchored> anchors_;
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The text with the places blanked: their stretches (trimmed of the white
// space and line ends a block node's end takes along) become "", behind
// their anchor.
// Characters to bytes, for places in increasing order: the parser counts
// characters, not bytes, and no byte order mark.
class BytesOf {
 public:
  explicit BytesOf(std::string_view text) : text_(text), byte_(text.starts_with(kBom) ? kBom.size() : 0) {}
  std::size_t at(std::size_t chars) {
    while (chars_ < chars && byte_ < text_.size()) {
      ++byte_;
      while (byte_ < text_.size() && (static_cast<unsigned char>(text_[byte_]) & 0xC0) == 0x80) ++byte_;
      ++chars_;
    }
    return byte_;
  }

 private:
  std::string_view text_;
  std::size_t byte_;
  std::size_t chars_ = 0;
};

void sort_places(std::vector<Place>& places) {
  std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
  });
}

std::string apply(std::string_view text, std::vector<Place> places) {
  sort_places(places);
  std::string out;
  out.reserve(text.size() + places.size() * 2);  // "" for a one-character value
  BytesOf bytes(text);
  const auto byte_at = [&bytes](std::size_t at) { return bytes.at(at); };
  std::size_t copied = 0;
  std::size_t covered = 0;  // in characters: the end of the last place blanked
  for (const auto& place : places) {
    if (place.begin < covered) continue;  // inside one already blanked
    covered = place.end;
    const std::size_t from = byte_at(place.begin);
    std::size_t to = byte_at(place.end);
    while (to > from && is_space(text[to - 1])) --to;
    out.append(text.substr(copied, from - copied));
    if (!place.anchor.empty()) out.append("&").append(place.anchor).append(" ");
    out.append("\"\"");
    copied = to;
  }
  out.append(text.substr(copied));
  return out;
}

std::optional<std::vector<Place>> secret_places(std::string_view text) {
  SecretPlaces found(text);
  if (!found.run()) return std::nullopt;
  return std::move(found.places);
}

// The text with its secret places (secret_places of it) blanked; none when
// that cannot be confirmed.
std::optional<std::string> blank_places(std::string_view text, std::vector<Place> places) {
  std::string out = apply(text, std::move(places));
  // Confirmed: the blanked text parses and holds no secret value.
  const auto left = secret_places(out);
  if (!left || !left->empty()) return std::nullopt;
  return out;
}

// ---- Line by line ----

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_flow_mark(char c) {
  return c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
}

// The closing quote of the quoted scalar that opens at `at`, or npos.
std::size_t quote_end(std::string_view line, std::size_t at) {
  const char quote = line[at];
  for (std::size_t j = at + 1; j < line.size(); ++j) {
    if (quote == '"' && line[j] == '\\') {
      ++j;
    } else if (line[j] == quote) {
      if (quote == '\'' && j + 1 < line.size() && line[j + 1] == '\'') {
        ++j;
      } else {
        return j;
      }
    }
  }
  return std::string_view::npos;
}

// The end of an anchor's or alias's name that starts at `at`.
std::size_t name_end(std::string_view line, std::size_t at) {
  while (at < line.size() && !is_space(line[at]) && !is_flow_mark(line[at])) ++at;
  return at;
}

// The colon of a key that ends at `end`, blanks between; npos when none.
std::size_t colon_after(std::string_view line, std::size_t end) {
  while (end < line.size() && is_blank(line[end])) ++end;
  return end < line.size() && line[end] == ':' ? end : std::string_view::npos;
}

class LineBlanker {
 public:
  // `secret_anchors`: anchors whose values are blanked; every anchor's
  // when `all_anchors`.
  LineBlanker(const std::set<std::string>& secret_anchors, bool all_anchors)
      : secret_anchors_(secret_anchors), all_anchors_(all_anchors) {}

  std::string run(std::string_view text) {
    // A blank is at most three bytes longer than what it replaces, whose
    // line holds at least a key of five and a colon ("token:").
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    while (!text.empty()) {
      const auto nl = text.find('\n');
      const std::string_view line = text.substr(0, nl);
      if (auto kept = take(line)) {
        out.append(*kept);
        if (nl != std::string_view::npos) out.push_back('\n');
      }
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
    return out;
  }

  // The anchors that secret values (or lines left out) alias.
  std::set<std::string> aliased;
  bool too_many_aliased = false;

 private:
  // What is kept of a line; none when it is left out.
  std::optional<std::string> take(std::string_view line) {
    const std::size_t indent = line.find_first_not_of(" \t");
    const bool empty = indent == std::string_view::npos || line[indent] == '\r';
    const bool comment = !empty && line[indent] == '#';
    if (open_quote_) {
      // A secret's quoted value goes on: up to its closing quote the text
      // is left out.
      const std::string probe = std::string(1, open_quote_) + std::string(line);
      const std::size_t close = quote_end(probe, 0);
      note_aliases(line);
      if (close == std::string_view::npos) return std::nullopt;
      open_quote_ = 0;
      return scan(line, close, 0);  // `close` in `probe` is one past the quote in `line`
    }
    if (more_col_ >= 0) {
      const auto col = static_cast<std::ptrdiff_t>(empty ? 0 : indent);
      if (empty) return std::string();
      if (comment && col <= more_col_) return std::string(line);
      if (col > more_col_ || (col == more_col_ && !starts_entry(line, indent, more_items_))) {
        note_aliases(line);
        return std::nullopt;
      }
      more_col_ = -1;
    }
    if (flow_more_) {
      if (empty || comment) return std::string(line);
      // The value goes on up to the next "," "}" or "]".
      std::size_t end = indent;
      while (end < line.size() && line[end] != ',' && line[end] != '}' && line[end] != ']') {
        if (line[end] == '"' || line[end] == '\'') {
          const std::size_t close = quote_end(line, end);
          if (close == std::string_view::npos) {
            open_quote_ = line[end];
            note_aliases(line);
            return std::nullopt;
          }
          end = close;
        }
        ++end;
      }
      note_aliases(line.substr(0, end));
      if (end == line.size()) return std::nullopt;
      flow_more_ = false;
      return scan(line, end, indent);
    }
    const std::size_t start = indent == std::string_view::npos ? line.size() : indent;
    return scan(line, start, start);
  }

  // Whether the line at this indentation starts an entry of its own (a
  // key, or with `items` not a list item), not more of a value.
  static bool starts_entry(std::string_view line, std::size_t indent, bool items) {
    const std::string_view rest = line.substr(indent);
    if (rest.starts_with('-') && (rest.size() == 1 || is_space(rest[1]))) return !items;
    std::size_t j = 0;
    if (rest.starts_with('"') || rest.starts_with('\'')) {
      j = quote_end(rest, 0);
      if (j == std::string_view::npos) return false;
      ++j;
    } else {
      while (j < rest.size() && rest[j] != ':' && !is_flow_mark(rest[j])) ++j;
    }
    return colon_after(rest, j) != std::string_view::npos;
  }

  void note_alias(std::string name) {
    if (aliased.size() >= kMaxKeptFilePlaces) {
      too_many_aliased = true;
      return;
    }
    aliased.insert(std::move(name));
  }

  // Every alias in text that is left out: the anchor it names may hold the
  // secret.
  void note_aliases(std::string_view text) {
    for (std::size_t at = text.find('*'); at != std::string_view::npos; at = text.find('*', at + 1)) {
      const std::size_t end = name_end(text, at + 1);
      if (end > at + 1) note_alias(std::string(text.substr(at + 1, end - at - 1)));
    }
  }

  // A line whose key cannot be told: left out, with what goes on from it.
  std::optional<std::string> untold(std::string_view line, std::size_t indent) {
    note_aliases(line);
    more_col_ = static_cast<std::ptrdiff_t>(indent);
    more_items_ = true;
    if (depth_ > 0) flow_more_ = true;
    return std::nullopt;
  }

  // The line from `i` on (what comes before it left out, but for `keep`
  // bytes of indentation), each key that names a secret with its value
  // blanked.
  std::optional<std::string> scan(std::string_view line, std::size_t i, std::size_t keep) {
    std::string out(line.substr(0, keep));
    const std::size_t indent = i;
    after_colon_ = false;
    bool node_start = true;    // where a key or value may begin
    std::size_t node_col = i;  // where the current entry began
    int opened_here = 0;       // flow collections opened on this line
    // A key whose colon is at `colon`: kept through the colon. A secret's
    // value is blanked (false when it takes the rest of the line); after
    // any other key its value begins.
    const auto take_key = [&](std::string_view name, std::size_t colon) {
      out.append(line.substr(i, colon + 1 - i));
      i = colon + 1;
      if (names_a_secret(name)) return blank_value(line, i, node_col, opened_here, out);
      node_start = true;
      after_colon_ = true;
      return true;
    };
    while (i < line.size()) {
      const char c = line[i];
      const bool last = i + 1 == line.size();
      const bool spaced = last || is_space(line[i + 1]);
      if (is_blank(c) || c == '\r') {
        out.push_back(line[i++]);
        continue;
      }
      if (c == '#' && (i == 0 || is_blank(line[i - 1]))) {
        out.append(line.substr(i));
        break;
      }
      // Flow marks: "[" and "{" open a collection where a node begins, and
      // within one "," "]" and "}" are marks too; elsewhere they are text
      // of a plain scalar.
      const bool opens = (c == '{' || c == '[') && (node_start || depth_ > 0);
      if (opens || (c == ',' && depth_ > 0)) {
        if (c != ',') {
          ++depth_;
          ++opened_here;
        }
        out.push_back(line[i++]);
        node_start = true;
        after_colon_ = false;
        node_col = i;
        continue;
      }
      if ((c == '}' || c == ']') && depth_ > 0) {
        depth_ = std::max(depth_ - 1, 0);
        opened_here = std::max(opened_here - 1, 0);
        out.push_back(line[i++]);
        node_start = false;
        continue;
      }
      if (node_start && (c == '-' || c == '?') && spaced) {
        out.push_back(line[i++]);
        node_col = i;
        continue;
      }
      // An explicit key's value: whose it is cannot be told.
      if (node_start && c == ':' && spaced) return untold(line, indent);
      if (node_start && c == '*') {
        const std::size_t end = name_end(line, i + 1);
        // An alias as a key.
        if (colon_after(line, end) != std::string_view::npos) return untold(line, indent);
        out.append(line.substr(i, end - i));
        i = end;
        node_start = false;
        continue;
      }
      if (node_start && (c == '&' || c == '!')) {
        const std::size_t end = name_end(line, i + 1);
        out.append(line.substr(i, end - i));
        const std::string name(line.substr(i + 1, end - i - 1));
        i = end;
        if (c == '&' && (all_anchors_ || secret_anchors_.contains(name))) {
          if (!blank_value(line, i, node_col, opened_here, out)) return out;
        }
        continue;
      }
      if (c == '"' || c == '\'') {
        const std::size_t close = quote_end(line, i);
        if (close == std::string_view::npos) {
          // A quoted key that goes on over lines cannot be told; a quoted
          // value that does is kept, and the lines after it are read
          // afresh.
          if (node_start && !after_colon_) {
            open_quote_ = c;
            more_col_ = -1;
            note_aliases(line);
            return std::nullopt;
          }
          out.append(line.substr(i));
          break;
        }
        if (const std::size_t colon = colon_after(line, close + 1); colon != std::string_view::npos) {
          const std::string_view name = line.substr(i + 1, close - i - 1);
          if (c == '"' && name.find('\\') != std::string_view::npos) return untold(line, indent);
          if (!take_key(name, colon)) return out;
          continue;
        }
        out.append(line.substr(i, close + 1 - i));
        i = close + 1;
        node_start = false;
        continue;
      }
      // A plain word; with a colon after it (whatever comes between), a key.
      std::size_t end = i;
      while (end < line.size() && !is_space(line[end]) && line[end] != ':' &&
             !(depth_ > 0 && is_flow_mark(line[end]))) {
        ++end;
      }
      if (end == i) {
        // A colon after a flow mark or blanks: the entry so far may name a
        // secret all the same (a plain key may hold both).
        out.push_back(line[i++]);
        if (node_col < i - 1 && names_a_secret(line.substr(node_col, i - 1 - node_col))) {
          if (!blank_value(line, i, node_col, opened_here, out)) return out;
        }
        continue;
      }
      if (const std::size_t colon = colon_after(line, end); colon != std::string_view::npos) {
        // A plain key may hold blanks: all of it since its entry began.
        const std::size_t from = std::min(node_col, i);
        if (!take_key(line.substr(from, end - from), colon)) return out;
        continue;
      }
      out.append(line.substr(i, end - i));
      i = end;
      node_start = false;
    }
    return out;
  }

  // Blanks the secret value that starts at `i` (after its key's colon):
  // appends "" for it and moves `i` past it. False when the value takes
  // the rest of the line (and what goes on from it is marked).
  bool blank_value(std::string_view line, std::size_t& i, std::size_t key_col, int opened_here,
                   std::string& out) {
    const std::size_t from = i;
    while (i < line.size() && is_blank(line[i])) ++i;
    out.append(line.substr(from, i - from));
    // Properties of the value: an anchor stays, a tag goes.
    while (i < line.size() && (line[i] == '&' || line[i] == '!')) {
      const std::size_t end = name_end(line, i + 1);
      if (line[i] == '&') out.append(line.substr(i, end - i)).append(" ");
      i = end;
      while (i < line.size() && is_blank(line[i])) ++i;
    }
    const bool comment = i < line.size() && line[i] == '#' && i > from && is_blank(line[i - 1]);
    if (i >= line.size() || line[i] == '\r' || comment) {
      // The value is on the lines after.
      if (i == from) out.push_back(' ');
      out.append("\"\"");
      note_aliases(line.substr(i));
      if (depth_ > 0) {
        flow_more_ = true;
      } else {
        more_col_ = static_cast<std::ptrdiff_t>(key_col);
        more_items_ = true;
      }
      i = line.size();
      return false;
    }
    const char c = line[i];
    if (c == '"' || c == '\'') {
      const std::size_t close = quote_end(line, i);
      out.append("\"\"");
      if (close == std::string_view::npos) {
        note_aliases(line.substr(i));
        open_quote_ = c;
        i = line.size();
        return false;
      }
      i = close + 1;
      return true;
    }
    if (c == '*') {
      const std::size_t end = name_end(line, i + 1);
      note_alias(std::string(line.substr(i + 1, end - i - 1)));
      out.append("\"\"");
      i = end;
      return true;
    }
    out.append("\"\"");
    if (opened_here > 0) {
      // In a flow collection opened on this line the value ends at the next
      // "," "}" or "]"; without one it goes on.
      std::size_t end = i;
      while (end < line.size() && line[end] != ',' && line[end] != '}' && line[end] != ']') ++end;
      note_aliases(line.substr(i, end - i));
      if (end < line.size()) {
        i = end;
        return true;
      }
      flow_more_ = true;
    } else if (depth_ > 0) {
      // In one opened on a line before, where it ends is not told here:
      // the rest of the line goes, and the value may go on.
      note_aliases(line.substr(i));
      flow_more_ = true;
    } else {
      note_aliases(line.substr(i));
      more_col_ = static_cast<std::ptrdiff_t>(key_col);
      more_items_ = false;
    }
    i = line.size();
    return false;
  }

  const std::set<std::string>& secret_anchors_;
  bool all_anchors_;
  char open_quote_ = 0;           // a secret's quoted value goes on
  std::ptrdiff_t more_col_ = -1;  // a secret's value goes on over lines deeper than this
  bool more_items_ = false;       // ... and over list items at this column
  bool flow_more_ = false;        // a secret's value in a flow collection goes on
  bool after_colon_ = false;      // a key's colon came before on this line
  int depth_ = 0;                 // flow collections open
};

}  // namespace

std::string blank_secret_lines(std::string_view text) {
  // First the anchors that secret values alias, then the blanking with
  // their values blanked too.
  const std::set<std::string> none;
  LineBlanker first(none, false);
  (void)first.run(text);
  LineBlanker second(first.aliased, first.too_many_aliased);
  return second.run(text);
}

// The text without every line that a place touches.
std::string without_lines(std::string_view text, std::vector<Place> places) {
  sort_places(places);
  std::string out;
  out.reserve(text.size());
  BytesOf bytes(text);
  std::size_t copied = 0;
  std::size_t covered = 0;  // in characters
  for (const auto& place : places) {
    if (place.begin < covered) continue;
    covered = place.end;
    const std::size_t from = bytes.at(place.begin);
    const std::size_t to = bytes.at(place.end);
    if (to < copied) continue;
    std::size_t line_start = from == 0 ? std::string_view::npos : text.rfind('\n', from - 1);
    line_start = std::max(copied, line_start == std::string_view::npos ? 0 : line_start + 1);
    const std::size_t line_end = text.find('\n', to > from ? to - 1 : from);
    out.append(text.substr(copied, line_start - copied));
    copied = line_end == std::string_view::npos ? text.size() : line_end + 1;
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

// What no blanking could confirm is not offered.
constexpr std::string_view kNotBlanked =
    "# Corvane could not blank the secrets of this file for certain, so it is not offered here.\n"
    "# Copy the file from the device instead.\n";

std::string blank_secret_values(std::string_view text) {
  if (auto places = secret_places(text)) {
    if (auto parsed = blank_places(text, std::move(*places))) return std::move(*parsed);
  }
  std::string out = blank_secret_lines(text);
  // What is left may parse after all (a line left out can be what broke
  // the file): then the parser has the last word on it too, and a line it
  // finds a secret on that it cannot blank is left out.
  for (int round = 0; round < 4; ++round) {
    auto places = secret_places(out);
    if (!places || places->empty()) return out;
    if (auto parsed = blank_places(out, *places)) return std::move(*parsed);
    out = without_lines(out, std::move(*places));
  }
  return std::string(kNotBlanked);
}

AppResult<std::optional<std::uint64_t>> kept_file_size(const std::filesystem::path& config_path) {
  struct stat st {};
  if (::stat(config_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::uint64_t>();
    return Err(last_os_error());
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
}

std::size_t kept_file_room(std::uint64_t size) {
  // Texts of its size, at most half as long again once blanked, at most
  // five and a half at once: the text read, its blanking line by line, the
  // parser's copies of the anchored values of that, its blanking through
  // the parser and the copies of the check of it. Then the anchors and
  // places followed (at least four bytes of text each, at most
  // kMaxKeptFilePlaces of each, a few hundred bytes apiece) and libyaml's
  // buffers.
  const auto bytes = static_cast<std::size_t>(std::min(size, kKeptFileLimit));
  const std::size_t places = std::min(kMaxKeptFilePlaces, bytes / 4 + 1);
  return 6 * bytes + places * 2 * 160 + 128 * 1024;
}

AppResult<KeptFile> read_kept_file(const std::filesystem::path& config_path) {
  int raw;
  do {
    raw = ::open(config_path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return KeptFile{};
    return Err(last_os_error());
  }
  const UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err(last_os_error());
  if (static_cast<std::uint64_t>(st.st_size) > kKeptFileLimit) return KeptFile{KeptFile::State::TooLarge, {}};
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error());
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kKeptFileLimit)
      return KeptFile{KeptFile::State::TooLarge, {}};
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::string kept = blank_secret_values(text);
  // The answer holds what its text has room for.
  kept.shrink_to_fit();
  return KeptFile{KeptFile::State::Text, std::move(kept)};
}

}  // namespace corvane::config::startup
