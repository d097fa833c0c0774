// The `charger_integration` record: a mapping (or list) carrying its kind in
// the "type" key, and the closed bodies of the kinds with settings. The body
// is collected during the walk and read afterwards as a captured value, so
// every fault in it names the record, not the inner key.
//
// Three readers share the tag and body rules: a document of "config.yaml"
// and a JSON value visit the entries in byte order of their keys; JSON text
// (setup and probe requests) visits them in the order of the text, so only
// it can meet "type" twice, and it places the faults of the text and of the
// envelope in the text.
#include <algorithm>
#include <array>
#include <optional>
#include <variant>

#include "config/integration_checks.hpp"
#include "config/io/json_text.hpp"
#include "config/io/sections.hpp"

namespace corvane::config {

namespace {

using namespace integration;

// Tags accepted when reading, in the order an error lists them; "modbus" is
// an alias of "alfen".
constexpr std::array<std::string_view, 11> kAcceptedTags = {
    "dummy",       "alfen",     "modbus",   "easee_cloud",   "zaptec_cloud", "bender_modbus",
    "keba_modbus", "warp_http", "goe_http", "peblar_modbus", "peblar_http"};

// The expected text when the value is neither a mapping nor a list; read_integration and
// from_json_text share it, so both word that fault alike.
constexpr std::string_view kEnvelopeText = "internally tagged enum ChargerIntegration";

// Builds the table of one kind's settings, with error texts that name the variant. With three
// fields and the name GoeHttp, a list that is too short is told to expect "struct variant
// ChargerIntegration::GoeHttp with 3 elements". The count is taken from `fields` before the vector
// is moved into the spec.
template <class V>
RecordSpec<V> body_spec(std::string name, std::vector<FieldSpec<V>> fields) {
  RecordSpec<V> spec;
  spec.name = "ChargerIntegration::" + name;
  spec.custom_name_text = "struct variant ChargerIntegration::" + name;
  spec.custom_positional_text =
      fmt::format("struct variant ChargerIntegration::{} with {} elements", name, fields.size());
  // A key outside the table is refused, not skipped. The "type" key must therefore be taken out of
  // the mapping before the body is read.
  spec.closed = true;
  spec.fields = std::move(fields);
  return spec;
}

// The order of the fields is also the order of the list form and of the YAML keys, so moving a
// field changes how existing lists are read. Keys without require() keep the value of a
// default-constructed EaseeCloud when absent. smart_charging_light is left out of both written
// forms while it is false.
const RecordSpec<EaseeCloud>& easee_cloud_spec() {
  static const auto spec = body_spec<EaseeCloud>(
      "EaseeCloud",
      {
          field("username", &EaseeCloud::username).require(),
          field("password", &EaseeCloud::password),
          field("charger_id", &EaseeCloud::charger_id).require(),
          field("model", &EaseeCloud::model, enum_codec<EaseeModel>(easee_model_names())).require(),
          field("authorize", &EaseeCloud::authorize),
          field("smart_charging_light", &EaseeCloud::smart_charging_light)
              .only_written_when([](const EaseeCloud& e) { return e.smart_charging_light; }),
          field("timeout_ms", &EaseeCloud::timeout_ms),
          field("stale_after_ms", &EaseeCloud::stale_after_ms),
      });
  return spec;
}

// Since charger_id is the third field and required, a list must carry at least three elements
// after the tag, the optional password among them.
const RecordSpec<ZaptecCloud>& zaptec_cloud_spec() {
  static const auto spec =
      body_spec<ZaptecCloud>("ZaptecCloud", {
                                                field("username", &ZaptecCloud::username).require(),
                                                field("password", &ZaptecCloud::password),
                                                field("charger_id", &ZaptecCloud::charger_id).require(),
                                                field("timeout_ms", &ZaptecCloud::timeout_ms),
                                                field("stale_after_ms", &ZaptecCloud::stale_after_ms),
                                            });
  return spec;
}

// A charger's HTTP address: a bare address or host, as the pages take it,
// is read as http:// in front of it (local_origin_form), wherever the
// settings come from: a file, an upload, a save.
Codec<std::string> local_origin_codec() {
  // Only the reader is replaced; the writers put out the string as it is held. The old reader is
  // moved into the lambda, because the lambda takes its place in c.read and has to own the
  // function it calls.
  auto c = default_codec<std::string>();
  c.read = [rd = std::move(c.read)](DocReader& r, const DocValue& v) -> ReadResult<std::string> {
    auto x = rd(r, v);
    if (!x) return x;
    return local_origin_form(*x);
  };
  return c;
}

// One table per V, built on the first call for that V. `name` counts only on that call, so the
// callers for one V must pass the same name.
template <class V>
const RecordSpec<V>& host_port_spec(const char* name) {
  static const auto spec = body_spec<V>(name, {
                                                  field("host", &V::host).require(),
                                                  field("port", &V::port),
                                                  field("timeout_ms", &V::timeout_ms),
                                                  field("stale_after_ms", &V::stale_after_ms),
                                              });
  return spec;
}

// The address passes through local_origin_codec, so the record holds the completed form and not
// the text that was given. Of the six keys only url is required.
const RecordSpec<WarpHttp>& warp_http_spec() {
  static const auto spec =
      body_spec<WarpHttp>("WarpHttp", {
                                          field("url", &WarpHttp::url, local_origin_codec()).require(),
                                          field("username", &WarpHttp::username),
                                          field("password", &WarpHttp::password),
                                          field("meter_index", &WarpHttp::meter_index),
                                          field("timeout_ms", &WarpHttp::timeout_ms),
                                          field("stale_after_ms", &WarpHttp::stale_after_ms),
                                      });
  return spec;
}

const RecordSpec<GoeHttp>& goe_http_spec() {
  static const auto spec =
      body_spec<GoeHttp>("GoeHttp", {
                                        field("url", &GoeHttp::url, local_origin_codec()).require(),
                                        field("timeout_ms", &GoeHttp::timeout_ms),
                                        field("stale_after_ms", &GoeHttp::stale_after_ms),
                                    });
  return spec;
}

// The port is required here, unlike in host_port_spec, and unit_id stands between it and the
// timeouts in the list form.
const RecordSpec<PeblarModbus>& peblar_modbus_spec() {
  static const auto spec =
      body_spec<PeblarModbus>("PeblarModbus", {
                                                  field("host", &PeblarModbus::host).require(),
                                                  field("port", &PeblarModbus::port).require(),
                                                  field("unit_id", &PeblarModbus::unit_id),
                                                  field("timeout_ms", &PeblarModbus::timeout_ms),
                                                  field("stale_after_ms", &PeblarModbus::stale_after_ms),
                                              });
  return spec;
}

// The url uses the plain string codec, so it is kept as given, without the completion that the
// WarpHttp and GoeHttp addresses get.
const RecordSpec<PeblarHttp>& peblar_http_spec() {
  static const auto spec =
      body_spec<PeblarHttp>("PeblarHttp", {
                                              field("url", &PeblarHttp::url).require(),
                                              field("token", &PeblarHttp::token),
                                              field("timeout_ms", &PeblarHttp::timeout_ms),
                                              field("stale_after_ms", &PeblarHttp::stale_after_ms),
                                          });
  return spec;
}

// The body table of each kind with settings, by kind.
template <class F>
auto with_body_spec(std::size_t kind, F&& f) {
  // The numbers are those tag_from_str returns, so a new kind has to be added in both places. The
  // return type is deduced, so `f` must give the same type for each table.
  switch (kind) {
    case 2:
      return f(easee_cloud_spec());
    case 3:
      return f(zaptec_cloud_spec());
    case 4:
      return f(host_port_spec<BenderModbus>("BenderModbus"));
    case 5:
      return f(host_port_spec<KebaModbus>("KebaModbus"));
    case 6:
      return f(warp_http_spec());
    case 7:
      return f(goe_http_spec());
    case 8:
      return f(peblar_modbus_spec());
    // Kind 9 lands here, but so would 0 and 1, which have no table; callers must deal with those
    // two first.
    default:
      return f(peblar_http_spec());
  }
}

// Gives the kind number, not the position in kAcceptedTags. The error of tag_from_str carries only
// a message, so it is dropped and the reader builds its own for the same fault.
ReadResult<std::size_t> read_tag(DocReader& r, const DocValue& v) {
  if (!v.is_string()) return Err(r.not_a_name(value_invalid_type(v, "variant identifier"), v, kAcceptedTags));
  auto kind = ChargerIntegration::tag_from_str(v.as_string());
  if (!kind) return Err(r.unknown_variant(v, v.as_string(), kAcceptedTags));
  return *kind;
}

// Reads what is left once the tag is taken out. The captured scope lasts until the return, so it
// covers the length error of the kinds without settings as well as the faults of a table.
ReadResult<ChargerIntegration> read_body(DocReader& r, std::size_t kind, const DocValue& body) {
  auto captured = r.captured_scope();
  if (kind <= 1) {
    // Leftover keys of another kind are dropped; leftover list elements are not.
    if (body.is_seq() && !body.as_seq().empty()) {
      // A mapping of type "dummy" with a leftover "host" reads as Dummy, while the list ["dummy",
      // 5] fails here with length 1.
      return Err(r.error(invalid_length_message(body.as_seq().size(), "0 elements in sequence")));
    }
    return kind == 0 ? ChargerIntegration(Dummy{}) : ChargerIntegration(Alfen{});
  }
  // The lambda names its return type because read_record gives a different record type for each
  // table, and with_body_spec needs one common type.
  return with_body_spec(kind, [&](const auto& spec) -> ReadResult<ChargerIntegration> {
    auto v = read_record(r, body, spec);
    if (!v) return Err(std::move(v).error());
    return ChargerIntegration(std::move(*v));
  });
}

// The entries are set aside until the kind is known, because in byte order keys such as "host" and
// "port" come before "type". The mapping and the list form both end in read_body, with the tag
// already removed.
ReadResult<ChargerIntegration> read_integration(DocReader& r, const DocValue& v) {
  if (v.is_map()) {
    std::optional<std::size_t> kind;
    DocValue::Map body;
    for (const DocEntry* e : r.entries_in_order(v.as_map())) {
      if (e->key != "type") {
        body.push_back(*e);
        continue;
      }
      if (kind) return Err(r.duplicate_field("type"));
      // The step ends with this pass of the loop, so a bad tag is reported under "type" while
      // later faults in the body are not.
      auto step = r.enter_key("type");
      auto k = read_tag(r, e->value);
      if (!k) return Err(std::move(k).error());
      kind = *k;
    }
    if (!kind) return Err(r.missing_field("type"));
    return read_body(r, *kind, DocValue(std::move(body)));
  }
  if (v.is_seq()) {
    const auto& seq = v.as_seq();
    if (seq.empty()) return Err(r.missing_field("type"));
    std::size_t kind;
    {
      // The inner block ends the step before read_body runs; otherwise the body's faults would be
      // placed under element 0.
      auto step = r.enter_index(0);
      auto k = read_tag(r, seq[0]);
      if (!k) return Err(std::move(k).error());
      kind = *k;
    }
    // Dropping the tag makes the first setting element 0 of the body: ["goe_http", "box", 500]
    // leaves ["box", 500], read as url and timeout_ms.
    return read_body(r, kind, DocValue(DocValue::Seq(seq.begin() + 1, seq.end())));
  }
  return Err(r.invalid_type(v, kEnvelopeText));
}

// The body table of a kind's record.
const RecordSpec<EaseeCloud>& spec_for(const EaseeCloud&) {
  // The argument only picks the overload, which lets the writers go from the type held in the
  // variant to its table.
  return easee_cloud_spec();
}
const RecordSpec<ZaptecCloud>& spec_for(const ZaptecCloud&) {
  return zaptec_cloud_spec();
}
const RecordSpec<BenderModbus>& spec_for(const BenderModbus&) {
  // The name must equal the one in with_body_spec, since whichever call comes first builds the
  // shared table.
  return host_port_spec<BenderModbus>("BenderModbus");
}
const RecordSpec<KebaModbus>& spec_for(const KebaModbus&) {
  return host_port_spec<KebaModbus>("KebaModbus");
}
const RecordSpec<WarpHttp>& spec_for(const WarpHttp&) {
  return warp_http_spec();
}
const RecordSpec<GoeHttp>& spec_for(const GoeHttp&) {
  return goe_http_spec();
}
const RecordSpec<PeblarModbus>& spec_for(const PeblarModbus&) {
  return peblar_modbus_spec();
}
const RecordSpec<PeblarHttp>& spec_for(const PeblarHttp&) {
  return peblar_http_spec();
}

// True for the kinds that have no table. The writers test it with if constexpr, because spec_for
// has no overload for these types and the call would not compile.
template <class V>
constexpr bool kUnitKind = std::is_same_v<V, Dummy> || std::is_same_v<V, Alfen>;

// "type" with the written tag first, then the body's keys in table order.
YamlNode integration_to_yaml(const ChargerIntegration& ci) {
  YamlNode map = YamlNode::map();
  // Only the kind is kept after reading, so an integration read as "modbus" is written with the
  // same tag as one read as "alfen".
  map.add("type", YamlNode::string(ci.tag()));
  std::visit(
      [&](const auto& body) {
        if constexpr (!kUnitKind<std::decay_t<decltype(body)>>)
          record_yaml_entries(map, body, spec_for(body));
      },
      ci.as_variant());
  return map;
}

// The JSON object sorts its keys, so adding "type" first does not put it first in the text, unlike
// in the YAML form.
nlohmann::json integration_to_json(const ChargerIntegration& ci) {
  nlohmann::json obj = nlohmann::json::object();
  obj["type"] = ci.tag();
  std::visit(
      [&](const auto& body) {
        if constexpr (!kUnitKind<std::decay_t<decltype(body)>>)
          record_json_entries(obj, body, spec_for(body));
      },
      ci.as_variant());
  return obj;
}

}  // namespace

// Collects the keys of the body tables, each once, in the order they are first met: "type", then
// the eight of EaseeCloud; ZaptecCloud adds none, and the BenderModbus table adds "host" and
// "port". The loop starts at 2 because kinds 0 and 1 have no table. The views point at string
// literals, so they stay valid.
std::vector<std::string_view> charger_integration_keys() {
  std::vector<std::string_view> keys = {"type"};
  for (std::size_t kind = 2; kind < std::variant_size_v<ChargerIntegration::variant>; ++kind) {
    with_body_spec(kind, [&](const auto& spec) {
      for (const auto& f : spec.fields) {
        if (std::find(keys.begin(), keys.end(), f.key) == keys.end()) keys.push_back(f.key);
      }
    });
  }
  return keys;
}

// Compares the whole text, case included. The alias takes up one place in the list, so later
// positions are one above their kind: "easee_cloud" at 3 gives 2 and "peblar_http" at 10 gives 9.
ReadResult<std::size_t> ChargerIntegration::tag_from_str(std::string_view tag) {
  for (std::size_t i = 0; i < kAcceptedTags.size(); ++i) {
    // "modbus" (index 2) stands right after "alfen" and reads as it.
    if (kAcceptedTags[i] == tag) return i <= 1 ? i : i - 1;
  }
  return Err(ReadError{unknown_variant_message(tag, kAcceptedTags), {}, {}});
}

ReadResult<ChargerIntegration> ChargerIntegration::from_yaml_value(const DocValue& value) {
  DocReader r(/*track_paths=*/false);
  return read_integration(r, value);
}

ReadResult<ChargerIntegration> ChargerIntegration::from_json_payload(const DocValue& value, KeyPath path) {
  DocReader r(/*track_paths=*/true, std::move(path));
  return read_integration(r, value);
}

// Does the work of read_integration straight from the text, so the first fault in the text wins:
// an unknown tag is reported before anything after it is read. The body is judged only after the
// closing bracket, when the kind is known wherever "type" stood.
ReadResult<ChargerIntegration> ChargerIntegration::from_json_text(JsonTextReader& in, KeyPath path) {
  // The tag is judged as soon as it has been read, at its place in the text.
  auto judge_tag = [&in](const KeyPath& at, const DocValue& v) -> ReadResult<std::size_t> {
    // The reader starts at the path of the tag's value, and with_position then adds the place in
    // the text, which a DocReader does not know.
    DocReader tr(/*track_paths=*/true, at);
    auto kind = read_tag(tr, v);
    if (!kind) return Err(in.with_position(std::move(kind).error()));
    return kind;
  };
  std::optional<std::size_t> kind;
  DocValue body;
  switch (in.peek()) {
    case JsonTextReader::Next::Object: {
      if (auto open = in.begin_object(path); !open) return Err(std::move(open).error());
      DocValue::Map entries;
      while (true) {
        auto key = in.next_key(path);
        if (!key) return Err(std::move(key).error());
        // An empty key without an error marks the end of the object.
        if (!*key) break;
        // Tested before the value is read, so a second "type" is refused whatever it holds.
        if (**key == "type" && kind) return Err(in.error(duplicate_field_message("type"), path));
        // A fresh copy for each entry, so keys do not pile up in `path`, which the later errors
        // still need.
        KeyPath at = path;
        at.push_key(**key);
        auto v = in.read_value(at);
        if (!v) return Err(std::move(v).error());
        if (**key == "type") {
          auto k = judge_tag(at, *v);
          if (!k) return Err(std::move(k).error());
          kind = *k;
        } else {
          // The key is moved only here, after its last comparison and after the path has been made
          // from it.
          entries.push_back(DocEntry{std::move(**key), std::move(*v)});
        }
      }
      if (!kind) return Err(in.error(missing_field_message("type"), path));
      body = DocValue(std::move(entries));
      break;
    }
    case JsonTextReader::Next::Array: {
      if (auto open = in.begin_array(path); !open) return Err(std::move(open).error());
      DocValue::Seq rest;
      // The loop has no condition of its own; it ends when next_element reports no more. Element 0
      // is the tag, and the others go to `rest` in order.
      for (std::size_t i = 0;; ++i) {
        auto more = in.next_element(path);
        if (!more) return Err(std::move(more).error());
        if (!*more) break;
        KeyPath at = path;
        at.push_index(i);
        auto v = in.read_value(at);
        if (!v) return Err(std::move(v).error());
        if (i == 0) {
          auto k = judge_tag(at, *v);
          if (!k) return Err(std::move(k).error());
          kind = *k;
        } else {
          rest.push_back(std::move(*v));
        }
      }
      // Reached without a kind only for an empty array, since element 0 either sets it or returns
      // an error.
      if (!kind) return Err(in.error(missing_field_message("type"), path));
      body = DocValue(std::move(rest));
      break;
    }
    default: {
      // The value is read to its end first, so a fault in the text is reported ahead of the wrong
      // type, and the message can say what was found.
      auto v = in.read_value(path);
      if (!v) return Err(std::move(v).error());
      return Err(in.error(value_invalid_type(*v, kEnvelopeText), path));
    }
  }
  // The path is moved only now, after its last use for an envelope error. `kind` is set at this
  // point, because both forms return without one and the default case always returns.
  DocReader r(/*track_paths=*/true, std::move(path));
  return read_body(r, *kind, body);
}

nlohmann::json ChargerIntegration::to_json_value() const {
  return integration_to_json(*this);
}

YamlNode ChargerIntegration::write_yaml() const {
  return integration_to_yaml(*this);
}

const Codec<ChargerIntegration>& charger_integration_codec() {
  // Built once and handed out by reference; it lets a record table hold the integration like any
  // other field.
  static const Codec<ChargerIntegration> codec{read_integration, integration_to_yaml, integration_to_json};
  return codec;
}

}  // namespace corvane::config
