/*
 * Reads the setup body through record tables that also describe its positional (array) forms. A
 * shape error normally becomes a shape rejection, but an element too many is reported as a JSON
 * syntax fault. For that the error's path is matched to the length of the form it lies in, and the
 * raw text is walked again to find the place of the first surplus element. The tables therefore
 * serve both the reading and the error report, and their field order matters to both.
 */
#include "web/setup/body.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "config/io/doc_reader.hpp"
#include "config/io/json_text.hpp"
#include "config/io/read_error.hpp"

namespace corvane::web::setup {

namespace {

using config::Codec;
using config::DocReader;
using config::DocValue;
using config::KeyPath;
using config::ReadResult;

// What the record reader says about elements left over in a positional form.
constexpr std::string_view kLeftoverExpected = "fewer elements in array";

// Names in the order a refusal lists them, and the value of each.
constexpr std::array<std::string_view, 5> kAutoModeNames = {"feed_in", "battery_powered", "corvane", "gx",
                                                            "gx_controlled"};
// Runs parallel to kAutoModeNames: "corvane" at index 2 gives BatteryPowered and "gx" at index 3
// gives GxControlled. A change to one array needs the same change in the other.
constexpr std::array<SetupAutoMode, 5> kAutoModeValues = {
    SetupAutoMode::FeedIn, SetupAutoMode::BatteryPowered, SetupAutoMode::BatteryPowered,
    SetupAutoMode::GxControlled, SetupAutoMode::GxControlled};

// Builds a codec for values that are only taken in. Both writers give null whatever the value is,
// so a body written through such a codec would lose it.
template <class M>
Codec<M> read_only(std::function<ReadResult<M>(DocReader&, const DocValue&)> read) {
  Codec<M> c;
  c.read = std::move(read);
  c.to_yaml = [](const M&) { return config::YamlNode::null(); };
  c.to_json = [](const M&) { return nlohmann::json(nullptr); };
  return c;
}

// read_enum yields an index into the names, which is used directly as the index into the values.
Codec<SetupAutoMode> auto_mode_codec() {
  return read_only<SetupAutoMode>([](DocReader& r, const DocValue& v) -> ReadResult<SetupAutoMode> {
    auto index = config::read_enum(r, v, kAutoModeNames);
    if (!index) return Err(std::move(index).error());
    return kAutoModeValues[*index];
  });
}

// Exactly six 16-bit counters; fewer is a length error, a seventh is left
// over like an element beyond a record's positional form.
Codec<SetupMetrics> setup_metrics_codec() {
  return read_only<SetupMetrics>([](DocReader& r, const DocValue& v) -> ReadResult<SetupMetrics> {
    if (!v.is_seq()) return Err(r.invalid_type(v, "an array of length 6"));
    const auto& seq = v.as_seq();
    SetupMetrics out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Checked before the index is entered, so the error belongs to the array and not to an
      // element. With four counters, indexes 0 to 3 are read and the pass for 4 fails with length
      // 4.
      if (i >= seq.size()) return Err(r.error(config::invalid_length_message(i, "an array of length 6")));
      // Held until the end of the pass, so that an error from read_u16 is reported under this
      // index.
      auto step = r.enter_index(i);
      auto n = config::read_u16(r, seq[i]);
      if (!n) return Err(std::move(n).error());
      out[i] = *n;
    }
    // Reached only once six counters have been read, so a bad counter among them is reported
    // before the surplus. The wording matters: leftover_rejection recognises this error by the end
    // of its message.
    if (seq.size() > out.size()) {
      return Err(r.error(config::invalid_length_message(seq.size(), kLeftoverExpected)));
    }
    return out;
  });
}

Codec<config::ChargerIntegration> integration_codec() {
  // The reader's current path is handed on because the payload parser is not given the reader
  // itself.
  return read_only<config::ChargerIntegration>([](DocReader& r, const DocValue& v) {
    return config::ChargerIntegration::from_json_payload(v, r.path());
  });
}

template <class T>
Codec<std::optional<T>> optional_record(const config::RecordSpec<T>& spec) {
  return config::optional_codec<std::optional<T>>(config::record_codec(spec));
}

// The length of the positional form whose array lies at `path`: the body
// itself, a nested record or the counters, by name or by table position.
std::optional<std::size_t> positional_length(const KeyPath& path) {
  // An empty path means that the body itself is the array, so its length is that of the table: 13
  // fields.
  const auto& segs = path.segments();
  if (segs.empty()) return setup_complete_body_spec().fields.size();
  // The forms known here lie at the top or one step below it. A deeper path gets no length, and
  // the error stays an ordinary shape fault.
  if (segs.size() != 1) return std::nullopt;
  std::string_view key;
  if (const auto* name = std::get_if<std::string>(&segs[0])) {
    key = *name;
  } else {
    // When the body is an array, its members are reached by position. Index 6, for example, is
    // looked up in the table as "modbus" and then treated like the name.
    const std::size_t index = std::get<std::size_t>(segs[0]);
    const auto& fields = setup_complete_body_spec().fields;
    if (index >= fields.size()) return std::nullopt;
    key = fields[index].key;
  }
  // A new member with a positional form needs its own branch here; without one, its surplus
  // elements are answered as shape faults.
  if (key == "setup_metrics") return SetupMetrics{}.size();
  if (key == "modbus") return setup_modbus_spec().fields.size();
  if (key == "victron_gx") return setup_victron_gx_spec().fields.size();
  if (key == "gx_control") return setup_gx_control_spec().fields.size();
  return std::nullopt;
}

// Walks the text to the array at `path` and gives the place of its element
// `index` (its first character), as the JSON text reader reports a fault
// there.
std::optional<config::TextPosition> element_position(std::string_view text, const KeyPath& path,
                                                     std::size_t index) {
  config::JsonTextReader reader(text);
  // The walk's own errors are dropped and become "no position", so one empty path serves for all
  // its calls.
  const KeyPath here;
  // Opens an array and moves to its element n without reading it. For n = 6 the values 0 to 5 are
  // read and dropped, then next_element steps up to the seventh. The result is false if the array
  // ends earlier or the text cannot be read.
  auto skip_to_element = [&](std::size_t n) -> bool {
    if (!reader.begin_array(here)) return false;
    for (std::size_t i = 0; i < n; ++i) {
      auto more = reader.next_element(here);
      if (!more || !*more || !reader.read_value(here)) return false;
    }
    auto more = reader.next_element(here);
    return more && *more;
  };
  // Each segment leaves the reader in front of a value it has not read, so that the next segment,
  // or the final skip, can open it.
  for (const auto& seg : path.segments()) {
    if (const auto* key = std::get_if<std::string>(&seg)) {
      if (!reader.begin_object(here)) return std::nullopt;
      for (;;) {
        auto next = reader.next_key(here);
        if (!next || !*next) return std::nullopt;
        if (**next == *key) break;
        // The value of a key that does not match has to be consumed before the next key can be
        // asked for.
        if (!reader.read_value(here)) return std::nullopt;
      }
    } else if (!skip_to_element(std::get<std::size_t>(seg))) {
      return std::nullopt;
    }
  }
  if (!skip_to_element(index)) return std::nullopt;
  // The reader stands on the element's first character: report it.
  config::TextPosition p = reader.position();
  p.column += 1;
  return p;
}

// An element left over in one of the body's positional forms is, as for the
// JSON text itself, trailing characters: a syntax fault, not a shape fault.
std::optional<http::InputRejection> leftover_rejection(std::string_view text, const config::ReadError& e) {
  // The message ending is the only mark of a surplus element here, so kLeftoverExpected must stay
  // equal to the record reader's wording.
  if (!e.message.ends_with(kLeftoverExpected)) return std::nullopt;
  const auto length = positional_length(e.path);
  if (!length) return std::nullopt;
  // The length is also the index of the first surplus element: with eight counters, the place of
  // index 6 is reported. The place is optional, so a failed walk still gives the 400, only without
  // it.
  config::ReadError syntax{"trailing characters", {}, element_position(text, e.path, *length)};
  return http::InputRejection{400, fmt::format("{}: {}", http::kJsonSyntaxPrefix, syntax.to_string())};
}

}  // namespace

// Built on the first call and kept for the life of the program, so callers may hold the reference.
// The field order is the positional form: the ip, then the port.
const config::RecordSpec<SetupModbus>& setup_modbus_spec() {
  static const auto spec = [] {
    config::RecordSpec<SetupModbus> s;
    s.name = "SetupModbus";
    s.fields = {config::field("ip", &SetupModbus::ip).require(), config::field("port", &SetupModbus::port)};
    return s;
  }();
  return spec;
}

const config::RecordSpec<SetupVictronGx>& setup_victron_gx_spec() {
  static const auto spec = [] {
    config::RecordSpec<SetupVictronGx> s;
    s.name = "SetupVictronGx";
    s.fields = {config::field("enabled", &SetupVictronGx::enabled), config::field("ip", &SetupVictronGx::ip),
                config::field("port", &SetupVictronGx::port)};
    return s;
  }();
  return spec;
}

const config::RecordSpec<SetupGxControl>& setup_gx_control_spec() {
  static const auto spec = [] {
    config::RecordSpec<SetupGxControl> s;
    s.name = "SetupGxControl";
    // Both members are required, unlike in the other two nested records, so a positional form
    // needs both elements.
    s.fields = {config::field("host", &SetupGxControl::host).require(),
                config::field("port", &SetupGxControl::port).require()};
    return s;
  }();
  return spec;
}

const config::RecordSpec<SetupCompleteBody>& setup_complete_body_spec() {
  static const auto spec = [] {
    using B = SetupCompleteBody;
    config::RecordSpec<B> s;
    s.name = "SetupCompleteBody";
    // The order is part of the accepted input: moving a field changes what an array body means and
    // which member positional_length finds. The account strings are not marked as required, so
    // whether they are needed is left to the validation.
    s.fields = {
        config::field("product_metrics_enabled", &B::product_metrics_enabled),
        config::field("setup_metrics", &B::setup_metrics, setup_metrics_codec()),
        config::field("single_phase_only", &B::single_phase_only),
        config::field("username", &B::username),
        config::field("password", &B::password),
        config::field("confirm_password", &B::confirm_password),
        config::field("modbus", &B::modbus, optional_record(setup_modbus_spec())),
        config::field("charger_profile_id", &B::charger_profile_id),
        config::field("charger_integration", &B::charger_integration,
                      config::optional_codec<std::optional<config::ChargerIntegration>>(integration_codec())),
        config::field("victron_gx", &B::victron_gx, optional_record(setup_victron_gx_spec())),
        config::field("auto_mode_type", &B::auto_mode_type,
                      config::optional_codec<std::optional<SetupAutoMode>>(auto_mode_codec()))
            .alias("charging_managed_by"),
        config::field("gx_control", &B::gx_control, optional_record(setup_gx_control_spec())),
        config::field("timezone", &B::timezone),
    };
    return s;
  }();
  return spec;
}

Result<SetupCompleteBody, http::InputRejection> read_setup_complete_body(const http::Request& req) {
  auto doc = http::read_json_document(req);
  if (!doc) return Err(std::move(doc).error());
  // Paths must be tracked, because leftover_rejection finds the form and the place in the text
  // from the error's path.
  DocReader reader(/*track_paths=*/true);
  reader.set_keep_entry_order(true);
  auto out = config::read_record(reader, doc.value(), setup_complete_body_spec());
  if (!out) {
    // Tried first, since shape_rejection would accept this error too and answer it as a shape
    // fault.
    if (auto syntax = leftover_rejection(req.body, out.error())) return Err(std::move(*syntax));
    return Err(http::shape_rejection(out.error()));
  }
  return std::move(out).value();
}

}  // namespace corvane::web::setup
