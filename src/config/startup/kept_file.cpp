#include "config/startup/kept_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/io/yaml_parser.hpp"
#include "core/secret_name.hpp"
#include "core/text.hpp"

namespace corvane::config::startup {

namespace {

// Deeper nesting than this is not followed (the reader refuses it too).
constexpr int kMaxDepth = 128;

// Where the user part of a URL stands in a text: from after the first
// "://" up to its last "@" (a password may hold "@", "/" or a blank, and
// what is left out of the text only costs a setting's readability). None
// when there is nothing between them.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::optional<Span> url_user_part(std::string_view text) {
  const std::size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at <= scheme + 3) return std::nullopt;
  return Span{scheme + 3, at};
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_space(char c) {
  return is_blank(c) || c == '\r' || c == '\n';
}

// What the text of a comment (from its "#") may not show.
bool comment_tells(std::string_view comment) {
  return names_a_secret(comment) || url_user_part(comment).has_value();
}

// ---- Through the parser ----

// A stretch of the text to replace, in bytes.
struct Place {
  enum class Kind : std::uint8_t {
    Value,    // a node: becomes "", behind its anchor
    Inside,   // part of a scalar: goes
    Comment,  // a comment: becomes "#"
  };
  std::size_t begin = 0;
  std::size_t end = 0;
  Kind kind = Kind::Value;
  std::string anchor;
};

// The places of a text that parses, found through the parser's events:
// the key as the parser reads it (escapes, quotes, explicit keys, an alias
// of a key) decides, and the value's whole node is blanked; an alias there
// has the node it names blanked. Scalars with a URL's user part and
// comments that tell a secret are found on the way.
class SecretPlaces {
 public:
  explicit SecretPlaces(std::string_view text) : text_(text), yaml_(text), bytes_(text) {}

  // False when the text does not parse, nests too deep or holds more
  // anchors or places than are followed. Every document is walked.
  bool run() {
    YamlEvent ev;
    if (!next(ev)) return false;  // stream start
    for (;;) {
      YamlEvent doc;
      if (!next(doc)) return false;
      if (doc.e.type == YAML_STREAM_END_EVENT) return places.size() <= kMaxKeptFilePlaces;
      YamlEvent root;
      if (!next(root)) return false;
      Node node;
      if (!walk(root, 0, node)) return false;
      YamlEvent end;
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

  // The next event; the comments between the last one and it are looked at.
  bool next(YamlEvent& ev) {
    if (!yaml_parser_parse(&yaml_.get(), &ev.e)) return false;
    ev.live = true;
    const std::size_t begin = last_begin_ = bytes_.at(ev.e.start_mark);
    const std::size_t end = last_end_ = bytes_.at(ev.e.end_mark);
    if (begin > scanned_) look_for_comments(scanned_, begin);
    // A block scalar's header line may end in a comment too.
    if (ev.e.type == YAML_SCALAR_EVENT && (ev.e.data.scalar.style == YAML_LITERAL_SCALAR_STYLE ||
                                           ev.e.data.scalar.style == YAML_FOLDED_SCALAR_STYLE)) {
      const std::size_t header_end = std::min(end, text_.find('\n', begin));
      look_for_comments(begin, header_end);
    }
    scanned_ = std::max(scanned_, end);
    return places.size() <= kMaxKeptFilePlaces;
  }

  // Between the nodes of the text only indicators, blanks and comments
  // stand; a "#" after a blank (or at a line's start) begins a comment.
  void look_for_comments(std::size_t from, std::size_t to) {
    to = std::min(to, text_.size());
    for (std::size_t i = from; i < to; ++i) {
      if (text_[i] != '#' || (i > 0 && !is_space(text_[i - 1]))) continue;
      std::size_t end = i;
      while (end < text_.size() && text_[end] != '\n' && text_[end] != '\r') ++end;
      if (comment_tells(text_.substr(i, end - i))) places.push_back(Place{i, end, Place::Kind::Comment, {}});
      i = end;
    }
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
    if (e.type != YAML_ALIAS_EVENT) return add(Place{value.begin, value.end, Place::Kind::Value, value.anchor});
    const std::string name = text_of(e.data.alias.anchor);
    const auto it = anchors_.find(name);
    // An alias of nothing holds nothing (and the reader refuses it).
    if (it == anchors_.end() || (it->second.text && it->second.text->empty())) return true;
    return add(Place{it->second.begin, it->second.end, Place::Kind::Value, name});
  }

  // The reader makes a node with a tag of its own a mapping whose one key
  // is the tag: one that names a secret holds one, and one that holds a
  // URL's user part goes.
  bool blank_named_by_tag(const yaml_char_t* tag, const Node& node) {
    if (!tag || !(names_a_secret(text_of(tag)) || url_user_part(text_of(tag)))) return true;
    return add(Place{node.begin, node.end, Place::Kind::Value, node.anchor});
  }

  // The user part of a URL in a scalar goes: where the scalar is written on
  // one line without escapes, just that part; else the whole scalar.
  bool blank_url(const yaml_event_t& e, const Node& node) {
    const auto& s = e.data.scalar;
    if (!url_user_part(std::string_view(reinterpret_cast<const char*>(s.value), s.length))) return true;
    const std::string_view written = text_.substr(node.begin, node.end - node.begin);
    const auto part = url_user_part(written);
    if (part && written.find_first_of("\\\r\n") == std::string_view::npos) {
      return add(Place{node.begin + part->begin, node.begin + part->end, Place::Kind::Inside, {}});
    }
    return add(Place{node.begin, node.end, Place::Kind::Value, node.anchor});
  }

  // `ev` is the event next() read last.
  bool walk(const YamlEvent& ev, int depth, Node& out) {
    const yaml_event_t& e = ev.e;
    if (depth > kMaxDepth) return false;
    out.begin = last_begin_;
    switch (e.type) {
      case YAML_ALIAS_EVENT:
        out.end = last_end_;
        return true;
      case YAML_SCALAR_EVENT: {
        out.end = last_end_;
        out.anchor = text_of(e.data.scalar.anchor);
        const auto& s = e.data.scalar;
        if (!blank_url(e, out) || !blank_named_by_tag(s.tag, out)) return false;
        return remember(s.anchor, out, std::string(reinterpret_cast<const char*>(s.value), s.length));
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool map = e.type == YAML_MAPPING_START_EVENT;
        const yaml_char_t* anchor = map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
        out.anchor = text_of(anchor);
        for (;;) {
          YamlEvent child;
          if (!next(child)) return false;
          if (child.e.type == YAML_SEQUENCE_END_EVENT || child.e.type == YAML_MAPPING_END_EVENT) {
            out.end = last_end_;
            break;
          }
          Node key;
          if (!walk(child, depth + 1, key)) return false;
          if (!map) continue;
          // Named before the value is walked: an anchor there may take the
          // name of one the key aliases.
          const bool secret = key_may_name_a_secret(child.e);
          YamlEvent value_ev;
          if (!next(value_ev)) return false;
          Node value;
          if (!walk(value_ev, depth + 1, value)) return false;
          if (secret && !blank(value_ev.e, value)) return false;
        }
        if (!blank_named_by_tag(map ? e.data.mapping_start.tag : e.data.sequence_start.tag, out)) return false;
        return remember(anchor, out, std::nullopt);
      }
      default:
        return false;
    }
  }

  // A scalar key by its text, an alias by the text of the scalar it names;
  // any other key (a list, a mapping, an alias of one or of nothing known)
  // may name a secret.
  bool key_may_name_a_secret(const yaml_event_t& key) const {
    if (key.type == YAML_SCALAR_EVENT) {
      return names_a_secret(
          std::string_view(reinterpret_cast<const char*>(key.data.scalar.value), key.data.scalar.length));
    }
    if (key.type == YAML_ALIAS_EVENT) {
      const auto it = anchors_.find(text_of(key.data.alias.anchor));
      return it == anchors_.end() || !it->second.text || names_a_secret(*it->second.text);
    }
    return true;
  }

  std::string_view text_;
  YamlParser yaml_;
  YamlBytes bytes_;
  std::size_t scanned_ = 0;  // where comments were looked for up to
  std::size_t last_begin_ = 0;
  std::size_t last_end_ = 0;
  std::map<std::string, Anchored> anchors_;
};

std::optional<std::vector<Place>> secret_places(std::string_view text) {
  SecretPlaces found(text);
  if (!found.run()) return std::nullopt;
  return std::move(found.places);
}

// The text with the places replaced. A node's stretch is trimmed of the
// white space and line ends a block node's end takes along.
std::string apply(std::string_view text, std::vector<Place> places) {
  std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
  });
  std::string out;
  out.reserve(text.size() + places.size() * 2);  // "" for a one-character value
  std::size_t copied = 0;
  for (const auto& place : places) {
    if (place.begin < copied) continue;  // inside one already replaced
    std::size_t to = place.end;
    if (place.kind == Place::Kind::Value) {
      while (to > place.begin && is_space(text[to - 1])) --to;
    }
    out.append(text.substr(copied, place.begin - copied));
    switch (place.kind) {
      case Place::Kind::Value:
        if (!place.anchor.empty()) out.append("&").append(place.anchor).append(" ");
        out.append("\"\"");
        break;
      case Place::Kind::Inside:
        break;
      case Place::Kind::Comment:
        out.push_back('#');
        break;
    }
    copied = std::max(copied, to);
  }
  out.append(text.substr(copied));
  return out;
}

// ---- Line by line ----

bool is_anchor_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

// A character that YAML does not take, or a line break it reads where a
// line here does not end: the line's key cannot be told.
bool holds_doubtful_character(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == '\r' && i + 1 == line.size()) continue;
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    const auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
    const auto third = i + 2 < line.size() ? static_cast<unsigned char>(line[i + 2]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return true;                     // C1, NEL
    if (c == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) return true;  // LS, PS
    if (c == 0xEF && next == 0xBB && third == 0xBF) return true;                     // a byte order mark
    if (c == 0xEF && next == 0xBF && (third == 0xBE || third == 0xBF)) return true;  // not characters
  }
  return false;
}

// One line as the blanking looks at it.
struct Line {
  std::string_view text;  // without its "\n"
  std::size_t indent = 0;  // leading spaces
  std::size_t lead = 0;    // leading spaces and tabs
  bool tab_in_lead = false;
  bool blank = false;  // only blanks (and a "\r")
  bool comment = false;

  explicit Line(std::string_view t) : text(t) {
    while (indent < t.size() && t[indent] == ' ') ++indent;
    lead = indent;
    while (lead < t.size() && is_blank(t[lead])) {
      tab_in_lead = tab_in_lead || t[lead] == '\t';
      ++lead;
    }
    blank = lead == t.size() || (lead + 1 == t.size() && t[lead] == '\r');
    comment = !blank && t[lead] == '#';
  }

  // The column where the line's node begins, after the indicators of list
  // items, explicit keys and their values.
  std::size_t content_column() const {
    std::size_t at = lead;
    while (at < text.size() && (text[at] == '-' || text[at] == '?' || text[at] == ':') &&
           (at + 1 == text.size() || is_space(text[at + 1]))) {
      ++at;
      while (at < text.size() && is_blank(text[at])) ++at;
    }
    return at;
  }

  bool explicit_key() const {
    const std::size_t at = content_column();
    std::size_t i = lead;
    while (i < at) {
      if (text[i] == '?') return true;
      ++i;
    }
    return false;
  }
};

// The anchors a line defines and the aliases it names: "&" or "*" where a
// node may begin, and the name after it.
template <class Each>
void marks_of(std::string_view line, Each&& each) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c != '&' && c != '*') continue;
    if (i > 0 && !is_blank(line[i - 1]) && std::string_view("[{,:").find(line[i - 1]) == std::string_view::npos)
      continue;
    std::size_t end = i + 1;
    while (end < line.size() && is_anchor_char(line[end])) ++end;
    if (end > i + 1) each(c == '&', line.substr(i + 1, end - i - 1));
    i = end - 1;
  }
}

// Whether a line at the indentation of the secret's node, or less, starts
// an entry of its own: a key with its colon, a list item of an outer list
// (one at the node's own column may be its value), a document marker, the
// end of a flow collection.
bool starts_entry(const Line& line, std::size_t column) {
  const std::string_view rest = line.text.substr(line.lead);
  const auto indicator = [&rest](char c) {
    return rest.size() >= 1 && rest[0] == c && (rest.size() == 1 || is_space(rest[1]));
  };
  if (indicator('-')) return line.indent < column;
  if (line.indent == 0 && (rest.starts_with("---") || rest.starts_with("...")) &&
      (rest.size() == 3 || is_space(rest[3]))) {
    return true;
  }
  if (indicator('?') || indicator(':')) return false;
  // Only the ends of flow collections opened before: nothing of a value.
  const std::size_t closers = rest.find_first_not_of("]}, \t\r");
  if (closers == std::string_view::npos || (closers > 0 && rest[closers] == '#' && is_blank(rest[closers - 1])))
    return true;
  const auto colon_after = [&rest](std::size_t j) {
    while (j < rest.size() && is_blank(rest[j])) ++j;
    return j < rest.size() && rest[j] == ':' && (j + 1 == rest.size() || is_space(rest[j + 1]));
  };
  if (rest[0] == '"' || rest[0] == '\'') {
    for (std::size_t j = 1; j < rest.size(); ++j) {
      if (rest[0] == '"' && rest[j] == '\\') {
        ++j;
      } else if (rest[j] == rest[0]) {
        if (rest[0] == '\'' && j + 1 < rest.size() && rest[j + 1] == '\'') {
          ++j;
          continue;
        }
        return colon_after(j + 1);
      }
    }
    return false;
  }
  if (std::string_view("[]{},&*!|>%@`#").find(rest[0]) != std::string_view::npos) return false;
  for (std::size_t j = 0; j < rest.size(); ++j) {
    if (rest[j] == '#' && j > 0 && is_blank(rest[j - 1])) return false;
    if (rest[j] == ':' && (j + 1 == rest.size() || is_space(rest[j + 1]))) return true;
  }
  return false;
}

// Whether a value goes on after a line: a quote or a flow collection that
// opens where a node may begin and is not closed. A plain text's quote or
// bracket ("it's", "a[b") opens nothing; when in doubt it opens.
struct OpenValue {
  char quote = 0;
  std::size_t depth = 0;

  bool open() const { return quote != 0 || depth > 0; }

  // The line, up to `stop`.
  void read(std::string_view line, std::size_t stop = std::string_view::npos) {
    char before = 0;  // the last character that is not blank; 0 at the line's start
    for (std::size_t i = 0; i < std::min(stop, line.size()); ++i) {
      const char c = line[i];
      if (quote == '"') {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          quote = 0;
          before = c;
        }
        continue;
      }
      if (quote == '\'') {
        if (c == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
          ++i;  // a quote written twice is one in the text
        } else if (c == '\'') {
          quote = 0;
          before = c;
        }
        continue;
      }
      if (c == '#' && (i == 0 || is_blank(line[i - 1]))) return;
      const bool node_start = before == 0 || std::string_view(":-?[{,").find(before) != std::string_view::npos;
      if ((c == '"' || c == '\'') && node_start) {
        quote = c;
      } else if ((c == '[' || c == '{') && (node_start || depth > 0)) {
        ++depth;
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
      if (!is_space(c)) before = c;
    }
  }
};

// Whether the last URL of a line ends on it: in a quote closed there, or
// as a plain text that a flow collection's mark or a comment ends. One that
// runs to the line's end may go on over the next.
bool url_ends_on_its_line(std::string_view line) {
  const std::size_t url = line.rfind("://");
  OpenValue before;
  before.read(line, url);
  for (std::size_t i = url; i < line.size(); ++i) {
    const char c = line[i];
    if (before.quote == '"') {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        return true;
      }
    } else if (before.quote == '\'') {
      if (c == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
        ++i;
      } else if (c == '\'') {
        return true;
      }
    } else if ((before.depth > 0 && std::string_view(",[]{}").find(c) != std::string_view::npos) ||
               (c == '#' && is_blank(line[i - 1]))) {
      return true;
    }
  }
  return false;
}

class LineBlanking {
 public:
  // `secret_anchors`, `secret_aliases`: anchors defined and aliases named
  // on lines left out before, whose lines go too; every line with a mark
  // when `all_marks`.
  LineBlanking(const std::set<std::string, std::less<>>& secret_anchors,
               const std::set<std::string, std::less<>>& secret_aliases, bool all_marks)
      : secret_anchors_(secret_anchors), secret_aliases_(secret_aliases), all_marks_(all_marks) {}

  // The text with the lines left out as "#".
  std::string run(std::string_view text) {
    text_ = text;
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
      const Line line(next_line(at));
      const bool head = may_hold_secret(line);
      if (!head && (line.text.find("://") == std::string_view::npos || url_ends_on_its_line(line.text))) {
        keep(out, line);
        continue;
      }
      // A URL is left out too where it may go on over the lines after it.
      std::string after;
      const bool goes_on = follow(at, line, after);
      if (head || goes_on) {
        leave_out(out, line);
      } else {
        keep(out, line);
      }
      out.append(after);
    }
    return out;
  }

  std::size_t left_out = 0;
  std::set<std::string, std::less<>> anchors;  // defined on lines left out
  std::set<std::string, std::less<>> aliases;  // named on lines left out
  bool too_many_marks = false;

 private:
  std::string_view next_line(std::size_t& at) const {
    const std::size_t nl = text_.find('\n', at);
    const std::size_t end = nl == std::string_view::npos ? text_.size() : nl;
    const std::string_view line = text_.substr(at, end - at);
    at = nl == std::string_view::npos ? text_.size() : nl + 1;
    return line;
  }

  bool may_hold_secret(const Line& line) const {
    const std::string_view t = line.text;
    // An escape may spell a secret's name: a backslash in a quoted text, a
    // "%" in a tag.
    const bool escape = t.find('\\') != std::string_view::npos ||
                        (t.find('!') != std::string_view::npos && t.find('%') != std::string_view::npos);
    if (names_a_secret(t) || escape || holds_doubtful_character(t) || line.explicit_key()) {
      return true;
    }
    bool marked = false;
    marks_of(t, [&](bool anchor, std::string_view name) {
      if (all_marks_ || (anchor ? secret_aliases_.contains(name) : secret_anchors_.contains(name)))
        marked = true;
    });
    return marked;
  }

  // The lines after `line` that go on from it (deeper, inside a value that
  // is open, after a tab, starting no entry of their own), appended to
  // `out` as "#", and the blank lines and comments among them as they are;
  // `at` moves past them. Whether any went on.
  bool follow(std::size_t& at, const Line& line, std::string& out) {
    std::size_t column = line.content_column();
    OpenValue value;
    value.read(line.text);
    bool goes_on = false;
    while (at < text_.size()) {
      std::size_t next = at;
      const Line more(next_line(next));
      bool left = true;
      if (more.blank) {
        left = false;
      } else if (value.open() || more.tab_in_lead || more.indent > column) {
        left = true;
      } else if (more.comment) {
        left = false;
      } else if (starts_entry(more, column)) {
        break;  // an entry of its own, looked at on its own
      }
      if (may_hold_secret(more)) {
        // Left out on its own account; what goes on from it goes too.
        left = true;
        column = std::min(column, more.content_column());
      }
      at = next;
      if (!left) {
        keep(out, more);
        continue;
      }
      goes_on = true;
      value.read(more.text);
      leave_out(out, more);
    }
    return goes_on;
  }

  void keep(std::string& out, const Line& line) const {
    // The user part of a URL goes from every line.
    if (const auto part = url_user_part(line.text)) {
      out.append(line.text.substr(0, part->begin)).append(line.text.substr(part->end));
    } else {
      out.append(line.text);
    }
    if (newline_after(line)) out.push_back('\n');
  }

  void leave_out(std::string& out, const Line& line) {
    ++left_out;
    marks_of(line.text, [&](bool anchor, std::string_view name) {
      auto& names = anchor ? anchors : aliases;
      if (names.size() >= kMaxKeptFilePlaces) {
        too_many_marks = true;
      } else {
        names.emplace(name);
      }
    });
    out.push_back('#');
    if (line.text.ends_with('\r')) out.push_back('\r');
    if (newline_after(line)) out.push_back('\n');
  }

  // Every line but the last, where the text does not end in "\n".
  bool newline_after(const Line& line) const {
    return line.text.data() + line.text.size() < text_.data() + text_.size();
  }

  const std::set<std::string, std::less<>>& secret_anchors_;
  const std::set<std::string, std::less<>>& secret_aliases_;
  bool all_marks_;
  std::string_view text_;
};

bool holds_all(const std::set<std::string, std::less<>>& a, const std::set<std::string, std::less<>>& b) {
  return std::includes(a.begin(), a.end(), b.begin(), b.end());
}

// What no blanking could confirm is not offered.
constexpr std::string_view kNotBlanked =
    "# Corvane could not blank the secrets of this file for certain, so it is not offered here.\n"
    "# Copy the file from the device instead.\n";

constexpr std::string_view kFromUtf16 = "# Corvane turned this file from UTF-16 into UTF-8 text.\n";

// UTF-16 text after its byte order mark as UTF-8; none where it is not
// (an odd byte, a lone surrogate).
std::optional<std::string> utf8_of_utf16(std::string_view bytes, bool little_endian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  const auto unit = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? static_cast<std::uint32_t>(a | (b << 8)) : static_cast<std::uint32_t>((a << 8) | b);
  };
  std::string out;
  out.reserve(bytes.size() / 2 * 3);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t cp = unit(i);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      const std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::string blank_secret_lines(std::string_view text) {
  // A byte order mark is no character of the first line.
  if (text.starts_with(kUtf8Bom)) return std::string(kUtf8Bom) + blank_secret_lines(text.substr(kUtf8Bom.size()));
  // First the lines that may hold a secret; then also those that define an
  // anchor such a line aliases or alias one it defines, once more; where
  // that still finds more, every line with an anchor or an alias.
  std::set<std::string, std::less<>> anchors;
  std::set<std::string, std::less<>> aliases;
  bool all_marks = false;
  std::string out;
  std::size_t left_out = 0;
  for (int round = 0;; ++round) {
    LineBlanking blanking(anchors, aliases, all_marks);
    out = blanking.run(text);
    left_out = blanking.left_out;
    if (all_marks) break;
    if (!blanking.too_many_marks && holds_all(anchors, blanking.anchors) && holds_all(aliases, blanking.aliases))
      break;
    if (blanking.too_many_marks || round == 1) {
      all_marks = true;
      continue;
    }
    anchors = std::move(blanking.anchors);
    aliases = std::move(blanking.aliases);
  }
  if (left_out > 0) {
    if (!out.empty() && !out.ends_with('\n')) out.push_back('\n');
    out += "# Corvane left out ";
    out += std::to_string(left_out);
    out += left_out == 1 ? " line" : " lines";
    out += " of this file that may hold credentials, each now a line of \"#\" alone: enter those settings "
           "again before you upload the file.\n";
  }
  return out;
}

std::string blank_secret_values(std::string_view text) {
  if (auto places = secret_places(text)) {
    std::string out = apply(text, std::move(*places));
    // Confirmed: the blanked text parses and holds nothing to blank.
    if (const auto left = secret_places(out); left && left->empty()) return out;
  }
  std::string out = blank_secret_lines(text);
  // What is left may parse: then the parser has the last word on it too.
  if (const auto left = secret_places(out); left && !left->empty()) return std::string(kNotBlanked);
  return out;
}

KeptFile kept_file_of(std::string_view bytes) {
  std::optional<std::string> transcoded;
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    transcoded = utf8_of_utf16(bytes.substr(2), bytes[0] == '\xFF');
    if (!transcoded) return KeptFile{KeptFile::State::NotText, {}};
    bytes = *transcoded;
  }
  if (!is_valid_utf8(bytes) || bytes.find('\0') != std::string_view::npos) {
    return KeptFile{KeptFile::State::NotText, {}};
  }
  std::string kept = blank_secret_values(bytes);
  if (transcoded) kept.insert(0, kFromUtf16);
  return KeptFile{KeptFile::State::Text, std::move(kept)};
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
  // Texts of its size, at most half as long again where UTF-16 became
  // UTF-8, at most five and a half at once: the bytes read, their UTF-8,
  // its blanking, and the parser's copies of the anchored values of the
  // text it walks and of its check. Then the anchors, places and marks
  // followed (at most kMaxKeptFilePlaces of each, a few hundred bytes
  // apiece) and libyaml's buffers.
  const auto bytes = static_cast<std::size_t>(std::min(size, kKeptFileLimit));
  const std::size_t places = std::min(kMaxKeptFilePlaces, bytes / 4 + 1);
  return 6 * bytes + places * 2 * 160 + 128 * 1024;
}

AppResult<KeptFile> read_kept_file(const std::filesystem::path& config_path) {
  auto bytes = read_config_file(config_path);
  if (!bytes) {
    if (file_refusal_of(bytes.error()) == FileRefusal::TooLarge) return KeptFile{KeptFile::State::TooLarge, {}};
    return Err(std::move(bytes).error());
  }
  if (!*bytes) return KeptFile{};
  KeptFile kept = kept_file_of(**bytes);
  // The answer holds what its text has room for.
  kept.text.shrink_to_fit();
  return kept;
}

}  // namespace corvane::config::startup
