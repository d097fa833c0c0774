#include "config/startup/kept_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/io/sections.hpp"
#include "config/io/yaml_parser.hpp"
#include "config/io/yaml_reader.hpp"
#include "config/io/yaml_scalar.hpp"
#include "core/secret_name.hpp"
#include "core/text.hpp"

namespace corvane::config::startup {

// ---- Where the reader takes a secret ----

bool RecordKeys::takes(std::string_view key) const {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

const RecordKeys* SettingsShape::secret_section(std::string_view key) const {
  for (const auto& [name, keys] : secret_sections) {
    if (name == key) return &keys;
  }
  return nullptr;
}

namespace {

template <class T>
RecordKeys keys_of(const RecordSpec<T>& spec) {
  RecordKeys r;
  for (const auto& f : spec.fields) {
    r.keys.push_back(f.key);
    r.positions.push_back(f.key);
    r.keys.insert(r.keys.end(), f.aliases.begin(), f.aliases.end());
  }
  return r;
}

}  // namespace

const SettingsShape& settings_shape() {
  static const SettingsShape shape = [] {
    SettingsShape s;
    s.top = keys_of(config_spec());
    s.top.keys.push_back("schema_version");  // the readers skip it
    RecordKeys charger;
    charger.keys = charger_integration_keys();
    charger.positions = {"type"};  // after the tag, a list holds the kind's own settings
    const std::pair<std::string_view, RecordKeys> sections[] = {
        {"charger_integration", std::move(charger)},
        {"modbus", keys_of(modbus_config_spec())},
        {"charger_profiles", keys_of(legacy_charger_profiles_spec())},
        {"defaults", keys_of(defaults_config_spec())},
        {"logging", keys_of(logging_config_spec())},
        {"schedule", keys_of(schedule_config_spec())},
        {"controls", keys_of(controls_config_spec())},
        {"web", keys_of(web_config_spec())},
        {"modbus_server", keys_of(modbus_server_config_spec())},
        {"victron_mqtt", keys_of(victron_mqtt_config_spec())},
        {"victron_gx", keys_of(victron_gx_config_spec())},
        {"evcs", keys_of(evcs_config_spec())},
        {"pricing", keys_of(pricing_config_spec())},
        {"updates", keys_of(updater_config_spec())},
    };
    for (const auto& [name, keys] : sections) {
      if (std::any_of(keys.keys.begin(), keys.keys.end(), names_a_secret))
        s.secret_sections.emplace_back(name, keys);
    }
    return s;
  }();
  return shape;
}

namespace {

// Deeper nesting than this is not followed (the reader refuses it too).
constexpr int kMaxDepth = 128;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_space(char c) {
  return is_blank(c) || c == '\r' || c == '\n';
}

// Where the user part of an address stands in a text: up to its last "@",
// from after the "//" in front of it ("http://u:p@h", "//u:p@h") or from
// the start of the word that holds a colon in front of it with a character
// other than a blank, a quote or "//" after it ("u:p@h", "admin:p@h:8080":
// an address without "//", which the service reads as http://, whose "@"
// then goes too, as no plain YAML value begins with one), whichever is
// first. A password may hold "@", "/", ":" or a blank, and what is left out
// of the text only costs a setting's readability. None when nothing is
// between.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::optional<Span> url_user_part(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t begin = at;
  if (const std::size_t slashes = text.find("//"); slashes < at) begin = slashes + 2;
  for (std::size_t i = 0; i < begin; ++i) {
    if (text[i] != ':') continue;
    const std::string_view after = text.substr(i + 1);
    if (after.empty() || is_space(after[0]) || after[0] == '"' || after[0] == '\'' || after.starts_with("//"))
      continue;
    while (i > 0 && !is_space(text[i - 1]) &&
           std::string_view("\"'[]{},/").find(text[i - 1]) == std::string_view::npos)
      --i;
    return Span{i, at + 1};
  }
  if (begin >= at) return std::nullopt;
  return Span{begin, at};
}

// What the text of a comment (from its "#") may not show.
bool comment_tells(std::string_view comment) {
  return names_a_secret(comment) || url_user_part(comment).has_value();
}

// Where a node stands in the settings, as far as secrets go: at the top,
// in a section that holds a secret (a record of the reader's), inside the
// value of one of its settings, or anywhere else. Where a secret may stand,
// only what the reader knows stays: a key it does not take, a position of
// a list beyond its table, a record written as a scalar, a mapping inside
// a setting's value are blanked. Everywhere, a key that names a secret is.
struct Scope {
  enum class Kind : std::uint8_t { Free, Top, Section, Inside };
  Kind kind = Kind::Free;
  const RecordKeys* keys = nullptr;  // Top and Section: what the reader takes there
};

// The scope of the value of `key` in `scope`; none where it is blanked.
std::optional<Scope> value_scope(Scope scope, std::string_view key) {
  if (names_a_secret(key)) return std::nullopt;
  switch (scope.kind) {
    case Scope::Kind::Free:
      return scope;
    case Scope::Kind::Inside:
      return std::nullopt;
    case Scope::Kind::Top:
      if (!scope.keys->takes(key)) return std::nullopt;
      if (const RecordKeys* section = settings_shape().secret_section(key))
        return Scope{Scope::Kind::Section, section};
      return Scope{};
    case Scope::Kind::Section:
      if (!scope.keys->takes(key)) return std::nullopt;
      return Scope{Scope::Kind::Inside, nullptr};
  }
  return std::nullopt;
}

// The scope of a list's element (a record's list form fills its keys in
// table order); none where it is blanked.
std::optional<Scope> element_scope(Scope scope, std::size_t index) {
  if (scope.kind != Scope::Kind::Top && scope.kind != Scope::Kind::Section) return scope;
  if (index >= scope.keys->positions.size()) return std::nullopt;
  return value_scope(scope, scope.keys->positions[index]);
}

// Whether a scalar stays in `scope`: where a record is taken, it does not.
bool keeps_scalar(Scope scope) {
  return scope.kind == Scope::Kind::Free || scope.kind == Scope::Kind::Inside;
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
// of a key) and the node's scope decide, and the value's whole node is
// blanked; an alias there has the node it names blanked. A tag is a key
// (the reader holds a node with a tag of its own under it). Scalars with a
// URL's user part and comments that tell a secret are found on the way.
class SecretPlaces {
 public:
  explicit SecretPlaces(std::string_view text) : text_(text), yaml_(text), bytes_(text) {}

  // False when the text does not parse, nests too deep or holds more
  // anchors or places than are followed. Every document is walked from the
  // top of the settings.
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
      if (!walk(root, 0, Scope{Scope::Kind::Top, &settings_shape().top}, node)) return false;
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
    std::optional<std::string> text;  // a scalar's, where no tag makes it a mapping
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

  static std::string_view scalar_of(const yaml_event_t& e) {
    return {reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length};
  }

  bool remember(const yaml_char_t* anchor, const Node& node, std::optional<std::string> text) {
    if (!anchor) return true;
    anchors_.insert_or_assign(text_of(anchor), Anchored{node.begin, node.end, std::move(text)});
    return anchors_.size() <= kMaxKeptFilePlaces;
  }

  bool add(Place place) {
    places.push_back(std::move(place));
    return places.size() <= kMaxKeptFilePlaces;
  }

  // Blanks a node, or the node an alias names. An empty or null scalar
  // without a tag holds nothing, nor does an alias of nothing (the reader
  // refuses one).
  bool blank(const yaml_event_t& e, const Node& node) {
    if (e.type == YAML_SCALAR_EVENT && !e.data.scalar.tag) {
      const std::string_view value = scalar_of(e);
      if (value.empty() || (e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
                            resolve_plain_scalar(value).kind == ScalarKind::Null))
        return true;
    }
    if (e.type != YAML_ALIAS_EVENT) return add(Place{node.begin, node.end, Place::Kind::Value, node.anchor});
    const std::string name = text_of(e.data.alias.anchor);
    const auto it = anchors_.find(name);
    if (it == anchors_.end() || (it->second.text && it->second.text->empty())) return true;
    return add(Place{it->second.begin, it->second.end, Place::Kind::Value, name});
  }

  // The scope of a node's content once its tag is read: the reader holds
  // the node under its tag as under a key; a tag that holds a URL's user
  // part goes with its node. None where the node is blanked.
  static std::optional<Scope> tagged_scope(const yaml_char_t* tag, bool collection, Scope scope) {
    if (!tag) return scope;
    const std::string text = text_of(tag);
    if (url_user_part(text)) return std::nullopt;
    const auto key = tag_wrap_key(text, collection);
    return key ? value_scope(scope, *key) : scope;
  }

  // The user part of a URL in a scalar goes: where the scalar is written on
  // one line without escapes, just that part; else the whole scalar.
  bool blank_url(const yaml_event_t& e, const Node& node) {
    if (!url_user_part(scalar_of(e))) return true;
    const std::string_view written = text_.substr(node.begin, node.end - node.begin);
    const auto part = url_user_part(written);
    if (part && written.find_first_of("\\\r\n") == std::string_view::npos) {
      return add(Place{node.begin + part->begin, node.begin + part->end, Place::Kind::Inside, {}});
    }
    return add(Place{node.begin, node.end, Place::Kind::Value, node.anchor});
  }

  // `ev` is the event next() read last; `scope` is where it stands.
  bool walk(const YamlEvent& ev, int depth, Scope scope, Node& out) {
    const yaml_event_t& e = ev.e;
    if (depth > kMaxDepth) return false;
    out.begin = last_begin_;
    switch (e.type) {
      case YAML_ALIAS_EVENT: {
        out.end = last_end_;
        // An alias takes the scope where it stands: the node it names goes
        // unless it is a scalar where one stays.
        if (scope.kind == Scope::Kind::Free) return true;
        const auto it = anchors_.find(text_of(e.data.alias.anchor));
        if (it != anchors_.end() && it->second.text && keeps_scalar(scope)) return true;
        return blank(e, out);
      }
      case YAML_SCALAR_EVENT: {
        out.end = last_end_;
        out.anchor = text_of(e.data.scalar.anchor);
        const auto& s = e.data.scalar;
        const auto inner = tagged_scope(s.tag, false, scope);
        if (!blank_url(e, out)) return false;
        if ((!inner || !keeps_scalar(*inner)) && !blank(e, out)) return false;
        const bool held_as_text = !s.tag || !tag_wrap_key(text_of(s.tag), false);
        return remember(s.anchor, out,
                        held_as_text ? std::optional<std::string>(scalar_of(e)) : std::nullopt);
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool map = e.type == YAML_MAPPING_START_EVENT;
        const yaml_char_t* anchor = map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
        out.anchor = text_of(anchor);
        const auto inner =
            tagged_scope(map ? e.data.mapping_start.tag : e.data.sequence_start.tag, true, scope);
        // A node blanked whole is still walked, for its anchors.
        const Scope content = inner.value_or(Scope{});
        for (std::size_t index = 0;; ++index) {
          YamlEvent child;
          if (!next(child)) return false;
          if (child.e.type == YAML_SEQUENCE_END_EVENT || child.e.type == YAML_MAPPING_END_EVENT) {
            out.end = last_end_;
            break;
          }
          if (!map) {
            const auto element = element_scope(content, index);
            Node item;
            if (!walk(child, depth + 1, element.value_or(Scope{}), item)) return false;
            if (!element && !blank(child.e, item)) return false;
            continue;
          }
          Node key;
          if (!walk(child, depth + 1, Scope{}, key)) return false;
          // Named before the value is walked: an anchor there may take the
          // name of one the key aliases.
          const auto name = key_text(child.e);
          const auto value_in = name ? value_scope(content, *name) : std::nullopt;
          YamlEvent value_ev;
          if (!next(value_ev)) return false;
          Node value;
          if (!walk(value_ev, depth + 1, value_in.value_or(Scope{}), value)) return false;
          if (!value_in && !blank(value_ev.e, value)) return false;
        }
        if (!inner && !add(Place{out.begin, out.end, Place::Kind::Value, out.anchor})) return false;
        return remember(anchor, out, std::nullopt);
      }
      default:
        return false;
    }
  }

  // A scalar key's text, an alias's the text of the scalar it names; none
  // for any other key (a list, a mapping, a tagged scalar, an alias of one
  // or of nothing known), which may name a secret.
  std::optional<std::string> key_text(const yaml_event_t& key) const {
    if (key.type == YAML_SCALAR_EVENT) {
      if (key.data.scalar.tag && tag_wrap_key(text_of(key.data.scalar.tag), false)) return std::nullopt;
      return std::string(scalar_of(key));
    }
    if (key.type == YAML_ALIAS_EVENT) {
      const auto it = anchors_.find(text_of(key.data.alias.anchor));
      if (it != anchors_.end()) return it->second.text;
    }
    return std::nullopt;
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
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return true;                      // C1, NEL
    if (c == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) return true;  // LS, PS
    if (c == 0xEF && next == 0xBB && third == 0xBF) return true;                     // a byte order mark
    if (c == 0xEF && next == 0xBF && (third == 0xBE || third == 0xBF)) return true;  // not characters
  }
  return false;
}

// An anchor or an alias: "&" or "*" where a node may begin, a name after it.
bool holds_mark(std::string_view line) {
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if ((line[i] == '&' || line[i] == '*') && is_anchor_char(line[i + 1]) &&
        (i == 0 || is_blank(line[i - 1]) ||
         std::string_view("[{,:").find(line[i - 1]) != std::string_view::npos))
      return true;
  }
  return false;
}

// Nothing but a comment, or nothing at all, after a key's colon.
bool holds_nothing(std::string_view value) {
  return value.empty() || value == "\r" || value[0] == '#';
}

// A value that holds no mapping (no "{", no key's colon) and is no alias,
// anchor, tag, explicit key or directive: text, or a list of it.
bool holds_no_mapping(std::string_view value) {
  if (holds_nothing(value)) return true;
  if (std::string_view("&*!%@`?").find(value[0]) != std::string_view::npos) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '#' && is_blank(value[i - 1])) break;
    if (value[i] == '{' || (value[i] == ':' && (i + 1 == value.size() || is_space(value[i + 1]))))
      return false;
  }
  return true;
}

// The key a line's text (after its indentation) begins with, plain or in
// quotes, and what follows its colon (after the blanks); none where the
// text is no key with its colon.
struct KeyOf {
  std::string_view key;
  std::string_view value;
};
std::optional<KeyOf> key_of(std::string_view rest) {
  if (rest.empty()) return std::nullopt;
  std::size_t j = 0;
  KeyOf found;
  if (rest[0] == '"' || rest[0] == '\'') {
    for (j = 1; j < rest.size(); ++j) {
      if (rest[0] == '"' && rest[j] == '\\') {
        ++j;
      } else if (rest[j] == rest[0]) {
        if (rest[0] == '\'' && j + 1 < rest.size() && rest[j + 1] == '\'') {
          ++j;
          continue;
        }
        break;
      }
    }
    if (j >= rest.size()) return std::nullopt;
    found.key = rest.substr(1, j - 1);
    ++j;
    while (j < rest.size() && is_blank(rest[j])) ++j;
    if (j >= rest.size() || rest[j] != ':') return std::nullopt;
  } else {
    if (std::string_view("[]{},&*!|>%@`#").find(rest[0]) != std::string_view::npos) return std::nullopt;
    if ((rest[0] == '-' || rest[0] == '?' || rest[0] == ':') && (rest.size() == 1 || is_space(rest[1])))
      return std::nullopt;
    for (;; ++j) {
      if (j >= rest.size() || (rest[j] == '#' && j > 0 && is_blank(rest[j - 1]))) return std::nullopt;
      if (rest[j] == ':' && (j + 1 == rest.size() || is_space(rest[j + 1]))) break;
    }
    std::size_t end = j;
    while (end > 0 && is_blank(rest[end - 1])) --end;
    found.key = rest.substr(0, end);
  }
  if (j + 1 < rest.size() && !is_space(rest[j + 1])) return std::nullopt;
  ++j;
  while (j < rest.size() && is_blank(rest[j])) ++j;
  found.value = rest.substr(j);
  return found;
}

// Only the ends of flow collections opened before: nothing of a value.
bool only_closers(std::string_view rest) {
  const std::size_t closers = rest.find_first_not_of("]}, \t\r");
  return closers == std::string_view::npos ||
         (closers > 0 && rest[closers] == '#' && is_blank(rest[closers - 1]));
}

// One line as the blanking looks at it.
struct Line {
  std::string_view text;   // without its "\n"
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

  std::string_view rest() const { return text.substr(lead); }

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
    return text.substr(lead, content_column() - lead).find('?') != std::string_view::npos;
  }

  // "---" or "..." with nothing after it.
  bool document_marker() const {
    if (lead != 0 || !(text.starts_with("---") || text.starts_with("...")) ||
        (text.size() > 3 && !is_space(text[3])))
      return false;
    std::size_t after = 3;
    while (after < text.size() && is_blank(text[after])) ++after;
    return holds_nothing(text.substr(after));
  }
};

// Whether a line at the indentation of the secret's node, or less, starts
// an entry of its own: a key with its colon, a list item of an outer list
// (one at the node's own column may be its value), a document marker, the
// end of a flow collection.
bool starts_entry(const Line& line, std::size_t column) {
  const std::string_view rest = line.rest();
  const auto indicator = [&rest](char c) {
    return rest.size() >= 1 && rest[0] == c && (rest.size() == 1 || is_space(rest[1]));
  };
  if (indicator('-')) return line.indent < column;
  if (line.document_marker()) return true;
  if (indicator('?') || indicator(':')) return false;
  return only_closers(rest) || key_of(rest).has_value();
}

// Whether a value goes on after a line: a quote or a flow collection that
// opens where a node may begin, also behind a tag or an anchor, and is not
// closed. A plain text's quote or bracket ("it's", "a[b") opens nothing;
// when in doubt it opens.
struct OpenValue {
  char quote = 0;
  std::size_t depth = 0;

  bool open() const { return quote != 0 || depth > 0; }

  void read(std::string_view line) {
    char before = 0;        // the last character that is not blank; 0 at the line's start
    bool property = false;  // in a tag or an anchor, after which a node begins
    for (std::size_t i = 0; i < line.size(); ++i) {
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
      if (property) {
        // A blank ends it; a quote or a bracket in it opens.
        if (!is_space(c) && std::string_view("\"'[{").find(c) == std::string_view::npos) continue;
        property = false;
        if (is_space(c)) continue;
      }
      const bool node_start =
          before == 0 || std::string_view(":-?[{,").find(before) != std::string_view::npos;
      if ((c == '!' || c == '&') && node_start) {
        property = true;
      } else if ((c == '"' || c == '\'') && node_start) {
        quote = c;
      } else if ((c == '[' || c == '{') && (node_start || depth > 0)) {
        ++depth;
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
      if (!is_space(c) && !property) before = c;
    }
  }
};

class LineBlanking {
 public:
  // The text with the lines left out as "#".
  std::string run(std::string_view text) {
    text_ = text;
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
      const Line line(next_line(at));
      enter(line);
      const bool head = may_hold_secret(line);
      // A user part of an address that goes on over the lines after it
      // goes with them.
      if (!head && !holds_address_start(line.text)) {
        keep(out, line);
        continue;
      }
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

 private:
  std::string_view next_line(std::size_t& at) const {
    const std::size_t nl = text_.find('\n', at);
    const std::size_t end = nl == std::string_view::npos ? text_.size() : nl;
    const std::string_view line = text_.substr(at, end - at);
    at = nl == std::string_view::npos ? text_.size() : nl + 1;
    return line;
  }

  // Where an address's user part may begin: a "//" or a colon that no
  // blank follows.
  static bool holds_address_start(std::string_view text) {
    if (text.find("//") != std::string_view::npos) return true;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] == ':' && !is_space(text[i + 1])) return true;
    }
    return false;
  }

  // Whether a line stands at the top of its document: at the column of the
  // document's first line or before it (or where that cannot be told).
  bool at_top(const Line& line) const {
    return top_ == std::string_view::npos || (!line.tab_in_lead && line.indent <= top_);
  }

  // A document begins at its first line; a line at its top begins a
  // section: one that holds a secret has its settings at the column of its
  // first line, and a setting with nothing on its line may have its list
  // there (as the settings file is written).
  void enter(const Line& line) {
    if (line.blank || line.comment) return;
    if (line.document_marker()) {
      top_ = std::string_view::npos;
      section_ = nullptr;
      return;
    }
    if (top_ == std::string_view::npos && !line.tab_in_lead) top_ = line.indent;
    if (at_top(line)) {
      const auto key = key_of(line.rest());
      section_ = key ? settings_shape().secret_section(key->key) : nullptr;
      column_ = std::string_view::npos;
      list_at_column_ = false;
      return;
    }
    if (!section_) return;
    if (column_ == std::string_view::npos) column_ = line.indent;
    if (line.indent == column_ && !line.tab_in_lead && !line.rest().starts_with('-')) {
      const auto key = key_of(line.rest());
      list_at_column_ = key && holds_nothing(key->value);
    }
  }

  bool may_hold_secret(const Line& line) const {
    const std::string_view t = line.text;
    // An escape may spell a secret's name: a backslash in a quoted text, a
    // "%" in a tag.
    const bool escape = t.find('\\') != std::string_view::npos ||
                        (t.find('!') != std::string_view::npos && t.find('%') != std::string_view::npos);
    return names_a_secret(t) || escape || holds_doubtful_character(t) || line.explicit_key() ||
           holds_mark(t) || !known_place(line);
  }

  // Whether the reader knows what the line holds where a secret may stand
  // (see Scope): at the top, a setting it takes, a section that holds a
  // secret with nothing on its line; in such a section, a setting it takes
  // at the column of its settings, with a value that holds no mapping, and
  // deeper (or a list at that column after a setting with nothing on its
  // line), text and lists of that value but no key. A value left open goes
  // on into lines that are looked at on their own, as its owner wrote them.
  // Other lines are not looked at here.
  bool known_place(const Line& line) const {
    if (line.blank || line.comment) return true;
    const std::string_view rest = line.rest();
    if (line.document_marker()) return true;
    if (at_top(line)) {
      if (only_closers(rest)) return true;
      const auto key = key_of(rest);
      if (!key || !settings_shape().top.takes(key->key)) return false;
      return !settings_shape().secret_section(key->key) || holds_nothing(key->value);
    }
    if (!section_) return true;
    if (line.tab_in_lead || line.indent < column_) return false;
    const bool item = rest.starts_with('-') && (rest.size() == 1 || is_space(rest[1]));
    if (line.indent == column_ && !(item && list_at_column_)) {
      const auto key = key_of(rest);
      return key && section_->takes(key->key) && holds_no_mapping(key->value);
    }
    const std::string_view content = line.text.substr(line.content_column());
    return !key_of(content) && holds_no_mapping(content);
  }

  // The column that the lines going on from a line left out are deeper
  // than: its node's, after the indicators of list items and explicit keys;
  // where its place is not known, its own, so that a list item goes whole.
  std::size_t reach(const Line& line) const {
    return known_place(line) ? line.content_column() : line.indent;
  }

  // Whether a line at the top holds nothing but a tag or an anchor (after
  // "---"): of the document's node, whose lines follow at its column.
  bool holds_the_document_s_properties(const Line& line) const {
    if (!at_top(line)) return false;
    std::string_view rest = line.rest();
    if (rest.starts_with("---") || rest.starts_with("...")) rest.remove_prefix(3);
    bool any = false;
    for (std::size_t i = 0; i < rest.size();) {
      if (is_space(rest[i])) {
        ++i;
      } else if (rest[i] == '#' && (i == 0 || is_blank(rest[i - 1]))) {
        break;
      } else if (rest[i] == '!' || rest[i] == '&') {
        any = true;
        while (i < rest.size() && !is_space(rest[i])) ++i;
      } else {
        return false;
      }
    }
    return any;
  }

  // The lines after `line` that go on from it (deeper, inside a value that
  // is open, after a tab, starting no entry of their own; after the
  // document's tag or anchor, the rest of the document), appended to `out`
  // as "#", and the blank lines and comments among them as they are; `at`
  // moves past them. Whether any went on.
  bool follow(std::size_t& at, const Line& line, std::string& out) {
    std::size_t column = reach(line);
    const bool document = holds_the_document_s_properties(line);
    OpenValue value;
    value.read(line.text);
    bool goes_on = false;
    while (at < text_.size()) {
      std::size_t next = at;
      const Line more(next_line(next));
      bool left = true;
      if (more.blank) {
        left = false;
      } else if (value.open() || more.tab_in_lead || more.indent > column ||
                 (document && !more.document_marker())) {
        left = true;
      } else if (more.comment) {
        left = false;
      } else if (starts_entry(more, column)) {
        break;  // an entry of its own, looked at on its own
      }
      if (may_hold_secret(more)) {
        // Left out on its own account; what goes on from it goes too.
        left = true;
        column = std::min(column, reach(more));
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
    // The user part of an address goes from every line.
    if (const auto part = url_user_part(line.text)) {
      out.append(line.text.substr(0, part->begin)).append(line.text.substr(part->end));
    } else {
      out.append(line.text);
    }
    if (newline_after(line)) out.push_back('\n');
  }

  void leave_out(std::string& out, const Line& line) {
    ++left_out;
    out.push_back('#');
    if (line.text.ends_with('\r')) out.push_back('\r');
    if (newline_after(line)) out.push_back('\n');
  }

  // Every line but the last, where the text does not end in "\n".
  bool newline_after(const Line& line) const {
    return line.text.data() + line.text.size() < text_.data() + text_.size();
  }

  std::string_view text_;
  const RecordKeys* section_ = nullptr;  // the section that holds a secret the lines are in
  std::size_t column_ = std::string_view::npos;
  bool list_at_column_ = false;               // the last setting there may have its list at the column
  std::size_t top_ = std::string_view::npos;  // the column of the document's first line
};

// What no blanking could confirm is not offered.
constexpr std::string_view kNotBlanked =
    "# Corvane could not blank the secrets of this file for certain, so it is not offered here.\n"
    "# Copy the file from the device instead.\n";

constexpr std::string_view kFromUtf16 = "# Corvane turned this file from UTF-16 into UTF-8 text.\n";

}  // namespace

std::string blank_secret_lines(std::string_view text) {
  // A byte order mark is no character of the first line.
  if (text.starts_with(kUtf8Bom))
    return std::string(kUtf8Bom) + blank_secret_lines(text.substr(kUtf8Bom.size()));
  LineBlanking blanking;
  std::string out = blanking.run(text);
  const std::size_t left_out = blanking.left_out;
  if (left_out > 0) {
    if (!out.empty() && !out.ends_with('\n')) out.push_back('\n');
    out += "# Corvane left out ";
    out += std::to_string(left_out);
    out += left_out == 1 ? " line" : " lines";
    out +=
        " of this file that may hold credentials, each now a line of \"#\" alone: enter those settings "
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
    transcoded = utf16_text(bytes);
    if (!transcoded) return KeptFile{KeptFile::State::NotText, {}};
    // The note is blanked with the text, as it is served: so a character
    // after it reads as it does there.
    transcoded->insert(0, kFromUtf16);
    bytes = *transcoded;
  }
  if (!is_valid_utf8(bytes) || bytes.find('\0') != std::string_view::npos) {
    return KeptFile{KeptFile::State::NotText, {}};
  }
  return KeptFile{KeptFile::State::Text, blank_secret_values(bytes)};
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
  // text it walks and of its check. Then the anchors and places followed
  // (at most kMaxKeptFilePlaces of each, a few hundred bytes apiece) and
  // libyaml's buffers.
  const auto bytes = static_cast<std::size_t>(std::min(size, kKeptFileLimit));
  const std::size_t places = std::min(kMaxKeptFilePlaces, bytes / 4 + 1);
  return 6 * bytes + places * 2 * 160 + 128 * 1024;
}

AppResult<KeptFile> read_kept_file(const std::filesystem::path& config_path) {
  auto bytes = read_config_file(config_path);
  if (!bytes) {
    if (file_refusal_of(bytes.error()) == FileRefusal::TooLarge)
      return KeptFile{KeptFile::State::TooLarge, {}};
    return Err(std::move(bytes).error());
  }
  if (!*bytes) return KeptFile{};
  KeptFile kept = kept_file_of(**bytes);
  // The answer holds what its text has room for.
  kept.text.shrink_to_fit();
  return kept;
}

}  // namespace corvane::config::startup
