#include "config/io/yaml_reader.hpp"

#include <yaml.h>

#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "config/io/yaml_parser.hpp"
#include "config/io/yaml_scalar.hpp"
#include "config/io/yaml_writer.hpp"

namespace corvane::config {

namespace {

// Deeper nesting than this is refused (also through aliases).
constexpr int kMaxDepth = 128;
// Nodes one document may expand to, aliases counted at their full size.
constexpr std::size_t kMaxNodes = 200000;
// Bytes of text (scalars and keys) one document may expand to, counted the
// same way: four times the largest request body the web server reads (2 MiB),
// far above any real configuration, yet it keeps a few aliases of one long
// scalar from making the reader hold gigabytes.
constexpr std::size_t kMaxTextBytes = 4 * 2 * 1024 * 1024;

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

using Event = YamlEvent;

constexpr std::string_view kAtLine = "at line ";
constexpr std::string_view kColumn = " column ";

std::string position(const yaml_mark_t& m) {
  return fmt::format("{}{}{}{}", kAtLine, m.line + 1, kColumn, m.column + 1);
}

// The decimal number at the start of `text` (at most 19 digits), and the
// rest after it.
std::optional<std::uint64_t> leading_number(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && n < 19 && text[n] >= '0' && text[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
  text.remove_prefix(n);
  return v;
}

std::string cstr(const yaml_char_t* s) {
  return s ? std::string(reinterpret_cast<const char*>(s)) : "";
}

// What a value counts towards the limits: its nodes (a mapping entry's key
// is one) and the bytes of its texts.
struct Size {
  std::size_t nodes = 0;
  std::size_t bytes = 0;
};

Size size_of(const DocValue& v) {
  Size n{1, v.is_string() ? v.as_string().size() : 0};
  auto add = [&n](Size s) {
    n.nodes += s.nodes;
    n.bytes += s.bytes;
  };
  if (v.is_seq()) {
    for (const auto& x : v.as_seq()) add(size_of(x));
  } else if (v.is_map()) {
    for (const auto& e : v.as_map()) {
      add(Size{1, e.key.size()});
      add(size_of(e.value));
    }
  }
  return n;
}

// The key under which a value with a tag other than the standard ones is
// held: the tag without its leading "!".
std::string tag_key(const std::string& tag) {
  return tag.starts_with('!') ? tag.substr(1) : tag;
}

DocValue wrap_tagged(YamlTags tags, const std::string& tag, DocValue v) {
  if (tags == YamlTags::Unwrap) return v;
  DocValue::Map m;
  m.push_back(DocEntry{tag_key(tag), std::move(v)});
  return DocValue(std::move(m));
}

enum class TagClass { None, ForceString, Core, Custom };

TagClass classify(const std::string& tag) {
  if (tag.empty()) return TagClass::None;
  if (tag == "!") return TagClass::ForceString;
  if (tag.starts_with(kCoreTagPrefix)) return TagClass::Core;
  return TagClass::Custom;
}

class Loader {
 public:
  Loader(std::string_view text, YamlTags tags) : tags_(tags), yaml_(text) {}

  AppResult<DocValue> run() {
    Event ev;
    if (auto r = next(ev); !r) return Err(r.error());  // stream start
    Event doc;
    if (auto r = next(doc); !r) return Err(r.error());
    if (doc.e.type == YAML_STREAM_END_EVENT) return DocValue();
    Event root_ev;
    if (auto r = next(root_ev); !r) return Err(r.error());
    auto root = parse_node(root_ev, 0);
    if (!root) return root;
    Event end;
    if (auto r = next(end); !r) return Err(r.error());  // document end
    Event after;
    if (auto r = next(after); !r) return Err(r.error());
    if (after.e.type == YAML_DOCUMENT_START_EVENT) {
      return fail("deserializing from YAML containing more than one document is not supported");
    }
    return root;
  }

 private:
  static Err<AppError> fail(std::string message) { return Err(AppError::serialization(std::move(message))); }

  // Where the fault is. A construct left open (a key without its ":", a
  // quote or a bracket not closed) is noticed only on a later line, after
  // the line that holds it: its own start is the place then. Any other
  // fault is where the reader found it, also first in a line (a tab that
  // indents a line, an entry that fits no collection): the construct
  // before it was complete.
  yaml_mark_t fault_mark() const {
    const auto& problem = parser_.problem_mark;
    const auto& context = parser_.context_mark;
    if (!parser_.context || problem.line <= context.line) return problem;
    const std::string_view what = parser_.context;
    const bool left_open = what.starts_with("while parsing a flow") ||
                           what == "while scanning a quoted scalar" || what == "while scanning a simple key";
    return left_open ? context : problem;
  }

  AppResult<void> next(Event& ev) {
    if (!yaml_parser_parse(&parser_, &ev.e)) {
      std::string problem = parser_.problem ? parser_.problem : "unknown YAML error";
      if (parser_.error == YAML_READER_ERROR) {
        return fail(fmt::format("{} at byte {}", problem, parser_.problem_offset));
      }
      std::string context = parser_.context ? fmt::format("{}, ", parser_.context) : "";
      return fail(fmt::format("{}{} {}", context, problem, position(fault_mark())));
    }
    ev.live = true;
    return {};
  }

  AppResult<void> count(Size n, const yaml_mark_t& mark) {
    total_.nodes += n.nodes;
    total_.bytes += n.bytes;
    if (total_.nodes > kMaxNodes || total_.bytes > kMaxTextBytes) {
      return fail(fmt::format("repetition limit exceeded {}", position(mark)));
    }
    return {};
  }

  // Keeps a copy of an anchored value; the copy counts towards the limits
  // like an expansion, and so does every alias of it. The limits are checked
  // before anything is copied.
  AppResult<void> remember(const yaml_char_t* anchor, const DocValue& v, const yaml_mark_t& mark) {
    if (!anchor) return {};
    const Size size = size_of(v);
    if (auto r = count(size, mark); !r) return r;
    anchors_.insert_or_assign(cstr(anchor), Anchor{v, size});
    return {};
  }

  // A scalar by its tag and style.
  AppResult<DocValue> scalar_value(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    std::string text(reinterpret_cast<const char*>(s.value), s.length);
    std::string tag = cstr(s.tag);
    bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
    switch (classify(tag)) {
      case TagClass::None:
        return plain ? resolve_plain_scalar(text).value : DocValue(std::move(text));
      case TagClass::ForceString:
        return DocValue(std::move(text));
      case TagClass::Custom:
        return wrap_tagged(tags_, tag, plain ? resolve_plain_scalar(text).value : DocValue(std::move(text)));
      case TagClass::Core:
        break;
    }
    std::string_view name = std::string_view(tag).substr(kCoreTagPrefix.size());
    if (name == "str") return DocValue(std::move(text));
    ResolvedScalar r = resolve_plain_scalar(text);
    bool ok = (name == "null" && r.kind == ScalarKind::Null) ||
              (name == "bool" && r.kind == ScalarKind::Bool) ||
              (name == "int" && r.kind == ScalarKind::Int) ||
              (name == "float" && (r.kind == ScalarKind::Float || r.kind == ScalarKind::Int));
    if (ok) {
      if (name == "float" && r.value.is_integer()) return DocValue(r.value.number_as_f64());
      return r.value;
    }
    if (name == "null" || name == "bool" || name == "int" || name == "float") {
      return fail(fmt::format("invalid value \"{}\" for tag !!{} {}", text, name, position(e.start_mark)));
    }
    return wrap_tagged(tags_, tag, DocValue(std::move(text)));
  }

  AppResult<DocValue> parse_node(const Event& ev, int depth) {
    const yaml_event_t& e = ev.e;
    if (depth > kMaxDepth) return fail(fmt::format("recursion limit exceeded {}", position(e.start_mark)));
    switch (e.type) {
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(cstr(e.data.alias.anchor));
        if (it == anchors_.end()) return fail(fmt::format("unknown anchor {}", position(e.start_mark)));
        if (auto r = count(it->second.size, e.start_mark); !r) return Err(r.error());
        return it->second.value;
      }
      case YAML_SCALAR_EVENT: {
        if (auto r = count(Size{1, e.data.scalar.length}, e.start_mark); !r) return Err(r.error());
        auto v = scalar_value(e);
        if (!v) return v;
        if (auto r = remember(e.data.scalar.anchor, *v, e.start_mark); !r) return Err(r.error());
        return v;
      }
      case YAML_SEQUENCE_START_EVENT: {
        if (auto r = count(Size{1, 0}, e.start_mark); !r) return Err(r.error());
        DocValue::Seq items;
        for (;;) {
          Event child;
          if (auto r = next(child); !r) return Err(r.error());
          if (child.e.type == YAML_SEQUENCE_END_EVENT) break;
          auto item = parse_node(child, depth + 1);
          if (!item) return item;
          items.push_back(std::move(*item));
        }
        DocValue v = collection(cstr(e.data.sequence_start.tag), DocValue(std::move(items)));
        if (auto r = remember(e.data.sequence_start.anchor, v, e.start_mark); !r) return Err(r.error());
        return v;
      }
      case YAML_MAPPING_START_EVENT: {
        if (auto r = count(Size{1, 0}, e.start_mark); !r) return Err(r.error());
        DocValue::Map entries;
        std::set<std::string> seen;
        for (;;) {
          Event key_ev;
          if (auto r = next(key_ev); !r) return Err(r.error());
          if (key_ev.e.type == YAML_MAPPING_END_EVENT) break;
          auto key = parse_key(key_ev, depth + 1);
          if (!key) return Err(key.error());
          Event value_ev;
          if (auto r = next(value_ev); !r) return Err(r.error());
          auto value = parse_node(value_ev, depth + 1);
          if (!value) return value;
          if (!seen.insert(*key).second) {
            return fail(fmt::format("duplicate key \"{}\" {}", *key, position(key_ev.e.start_mark)));
          }
          entries.push_back(DocEntry{std::move(*key), std::move(*value)});
        }
        DocValue v = collection(cstr(e.data.mapping_start.tag), DocValue(std::move(entries)));
        if (auto r = remember(e.data.mapping_start.anchor, v, e.start_mark); !r) return Err(r.error());
        return v;
      }
      default:
        return fail(fmt::format("unexpected YAML event {}", position(e.start_mark)));
    }
  }

  DocValue collection(const std::string& tag, DocValue v) const {
    if (tag_wrap_key(tag, /*collection=*/true)) return wrap_tagged(tags_, tag, std::move(v));
    return v;
  }

  static AppResult<std::string> key_text(const DocValue& v, bool finite) {
    switch (v.kind()) {
      case DocValue::Kind::String:
        return v.as_string();
      case DocValue::Kind::Bool:
        return std::string(v.as_bool() ? "true" : "false");
      case DocValue::Kind::U64:
        return std::to_string(v.as_u64());
      case DocValue::Kind::I64:
        return std::to_string(v.as_i64());
      case DocValue::Kind::F64:
        return yaml_float_text(v.as_f64());
      case DocValue::Kind::Null:
        if (!finite) return fail("float key must be finite (got NaN or +/-inf)");
        [[fallthrough]];
      default:
        return fail("key must be a string");
    }
  }

  AppResult<std::string> parse_key(const Event& ev, int depth) {
    const yaml_event_t& e = ev.e;
    if (e.type == YAML_SCALAR_EVENT) {
      const auto& s = e.data.scalar;
      std::string tag = cstr(s.tag);
      bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
      if (classify(tag) == TagClass::None && plain) {
        if (auto r = count(Size{1, s.length}, e.start_mark); !r) return Err(r.error());
        ResolvedScalar r =
            resolve_plain_scalar(std::string_view(reinterpret_cast<const char*>(s.value), s.length));
        auto key = key_text(r.value, r.finite);
        if (!key) return key;
        if (auto a = remember(s.anchor, r.value, e.start_mark); !a) return Err(a.error());
        return key;
      }
    }
    auto v = parse_node(ev, depth);
    if (!v) return Err(v.error());
    return key_text(*v, true);
  }

  YamlTags tags_;
  YamlParser yaml_;
  yaml_parser_t& parser_ = yaml_.get();
  struct Anchor {
    DocValue value;
    Size size;
  };
  std::map<std::string, Anchor> anchors_;
  Size total_;
};

}  // namespace

std::optional<std::string> tag_wrap_key(std::string_view tag, bool collection) {
  const std::string t(tag);
  switch (classify(t)) {
    case TagClass::None:
    case TagClass::ForceString:
      return std::nullopt;
    case TagClass::Custom:
      return tag_key(t);
    case TagClass::Core:
      break;
  }
  const std::string_view name = tag.substr(kCoreTagPrefix.size());
  const bool types_it =
      collection ? (name == "seq" || name == "map")
                 : (name == "str" || name == "null" || name == "bool" || name == "int" || name == "float");
  if (types_it) return std::nullopt;
  return tag_key(t);
}

AppResult<DocValue> parse_yaml_document(std::string_view text, YamlTags tags) {
  Loader loader(text, tags);
  return loader.run();
}

std::optional<YamlPosition> yaml_position(std::string_view message) {
  for (std::size_t at = message.rfind(kAtLine); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : message.rfind(kAtLine, at - 1)) {
    std::string_view rest = message.substr(at + kAtLine.size());
    const auto line = leading_number(rest);
    if (!line || !rest.starts_with(kColumn)) continue;
    rest.remove_prefix(kColumn.size());
    const auto column = leading_number(rest);
    if (column && *line > 0 && *column > 0) return YamlPosition{*line, *column};
  }
  return std::nullopt;
}

}  // namespace corvane::config
