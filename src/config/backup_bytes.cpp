#include "config/backup_bytes.hpp"

#include <optional>
#include <vector>

#include "config/io/yaml_parser.hpp"
#include "config/io/yaml_reader.hpp"
#include "core/unicode_space.hpp"

namespace corvane::config {

namespace {

// Where the value of `web.password` stands in the text: byte offsets of the
// scalar (its tag, quotes and block indicator included) and whether it is a
// block scalar, whose span ends with the line break that follows it.
struct ValueSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool block = false;
};

struct Level {
  bool mapping = false;
  bool expecting_key = true;
  std::string key;
};

class EventWalk {
 public:
  explicit EventWalk(std::string_view text) : yaml_(text), bytes_(text) {}

  // The span of the password's value; none when the text is not YAML, the
  // key is absent or its value is not a scalar of its own.
  std::optional<ValueSpan> password_span() {
    std::optional<ValueSpan> found;
    std::vector<Level> levels;
    while (true) {
      YamlEvent ev;
      if (!yaml_parser_parse(&yaml_.get(), &ev.e)) return std::nullopt;
      ev.live = true;
      const yaml_event_t& e = ev.e;
      const yaml_event_type_t type = e.type;
      bool bad = false;
      switch (type) {
        case YAML_SCALAR_EVENT:
        case YAML_ALIAS_EVENT:
          if (!levels.empty() && levels.back().mapping && levels.back().expecting_key) {
            if (type == YAML_ALIAS_EVENT) {
              levels.back().key.clear();
            } else {
              levels.back().key.assign(reinterpret_cast<const char*>(e.data.scalar.value),
                                       e.data.scalar.length);
            }
            levels.back().expecting_key = false;
            break;
          }
          if (at_password(levels)) {
            if (type == YAML_ALIAS_EVENT || found) {
              bad = true;
            } else {
              const std::size_t begin = bytes_.at(e.start_mark);
              found = ValueSpan{begin, bytes_.at(e.end_mark),
                                e.data.scalar.style == YAML_LITERAL_SCALAR_STYLE ||
                                    e.data.scalar.style == YAML_FOLDED_SCALAR_STYLE};
            }
          }
          value_done(levels);
          break;
        case YAML_MAPPING_START_EVENT:
        case YAML_SEQUENCE_START_EVENT:
          if (at_password(levels)) bad = true;
          if (!levels.empty() && levels.back().mapping && levels.back().expecting_key) {
            levels.back().key.clear();  // a complex key
            levels.back().expecting_key = false;
          }
          levels.push_back(Level{type == YAML_MAPPING_START_EVENT, true, {}});
          break;
        case YAML_MAPPING_END_EVENT:
        case YAML_SEQUENCE_END_EVENT:
          if (!levels.empty()) levels.pop_back();
          value_done(levels);
          break;
        default:
          break;
      }
      if (bad) return std::nullopt;
      if (type == YAML_STREAM_END_EVENT) return found;
    }
  }

 private:
  static bool at_password(const std::vector<Level>& levels) {
    return levels.size() == 2 && levels[0].mapping && levels[0].key == "web" && levels[1].mapping &&
           !levels[1].expecting_key && levels[1].key == "password";
  }
  static void value_done(std::vector<Level>& levels) {
    if (!levels.empty() && levels.back().mapping) levels.back().expecting_key = true;
  }

  YamlParser yaml_;
  YamlBytes bytes_;
};

// The password the service reads from the file, when the file has one.
std::optional<std::string> file_password(std::string_view bytes) {
  auto doc = parse_yaml_document(bytes, YamlTags::Unwrap);
  if (!doc || !doc->is_map()) return std::nullopt;
  const DocValue* web = doc->find("web");
  if (!web || !web->is_map()) return std::nullopt;
  const DocValue* password = web->find("password");
  if (!password || !password->is_string()) return std::nullopt;
  return password->as_string();
}

}  // namespace

AppResult<std::string> config_bytes_for_backup(std::string_view bytes, const WebPasswordCost& cost) {
  const auto password = file_password(bytes);
  if (!password || core::trim_unicode_space(*password).empty() || is_password_hash(*password)) {
    return std::string(bytes);
  }
  const auto span = EventWalk(bytes).password_span();
  if (!span || span->end > bytes.size() || span->begin >= span->end) return std::string(bytes);
  auto hash = hash_web_password(*password, cost);
  if (!hash) return Err(std::move(hash).error());
  std::string out(bytes.substr(0, span->begin));
  out += '\'';
  out += *hash;  // base64 and "$,=": nothing to escape inside single quotes
  out += '\'';
  if (span->block && bytes[span->end - 1] == '\n') out += '\n';
  out += bytes.substr(span->end);
  return out;
}

}  // namespace corvane::config
