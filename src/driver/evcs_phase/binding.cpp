// The proof of phase switching: the binding document over this charger and
// installation, and recording or clearing a saved verification.
#include "driver/evcs_phase/phase_switch.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/json_writer.hpp"
#include "core/rfc3339.hpp"
#include "core/unicode_space.hpp"
#include "driver/runtime.hpp"
#include "driver/runtime_poll/poll_cycle.hpp"
#include "driver/runtime_poll/prefetch.hpp"
#include "driver/snapshot.hpp"
#include "driver/write_back.hpp"

namespace corvane::driver {

// --- verification

namespace {

// The members of the binding document.
void put(JsonWriter& w, std::string_view key, std::string_view text) {
  w.key(key);
  w.value_string(text);
}

void put(JsonWriter& w, std::string_view key, std::uint64_t n) {
  w.key(key);
  w.value_uint(n);
}

// The names enter the hashed document, so changing one changes the digest of a charger whose
// points use that type. A value outside the enumerators falls through to "u16".
std::string_view value_type_name(charger_adapters::ValueType type) {
  using charger_adapters::ValueType;
  switch (type) {
    case ValueType::F32:
      return "f32";
    case ValueType::F64:
      return "f64";
    case ValueType::U16:
      return "u16";
    case ValueType::I16:
      return "i16";
    case ValueType::U32:
      return "u32";
    case ValueType::I32:
      return "i32";
    case ValueType::String:
      return "string";
  }
  return "u16";
}

// Writes the profile as one object. Member order and spelling are part of what gets hashed, so
// reordering two put calls would make a saved verification stop matching although nothing in the
// installation changed.
void put_profile(JsonWriter& w, const charger_adapters::ChargerProfile& profile) {
  w.begin_object();
  put(w, "id", profile.id);
  put(w, "name", profile.name);
  put(w, "port", profile.port);
  w.key("status_mapping");
  w.begin_array();
  for (const auto& m : profile.status_mapping) {
    w.begin_object();
    put(w, "charger_status", m.charger_status);
    put(w, "victron_status", m.status);
    w.end_object();
  }
  w.end_array();
  w.key("data_points");
  w.begin_object();
  const auto& names = charger_adapters::point_register_names();
  // Names and points are parallel lists, joined by index: point i is written under names[i]. A new
  // register must take the same place in both.
  for (std::size_t i = 0; i < charger_adapters::kPointCount; ++i) {
    const auto& p = profile.points[i];
    w.key(names[i]);
    w.begin_object();
    put(w, "slave_id", p.unit_id);
    put(w, "address", p.address);
    put(w, "count", p.count);
    put(w, "type", value_type_name(p.value_type));
    // An unscaled point has no scale member, so it gives a different document from a point scaled
    // by 1.
    if (p.scaled) {
      w.key("scale");
      w.value_f64(p.scale);
    }
    w.end_object();
  }
  w.end_object();
  w.end_object();
}

// The connection part of the document; false for an integration without a
// binding.
bool put_connection(JsonWriter& w, const DriverRuntime& rt) {
  namespace in = config::integration;
  const auto& variant = rt.config.charger_integration.as_variant();
  // Here three values go straight into the array the caller has opened: host, port and profile.
  // The other integrations add one object that carries its own type name.
  if (std::holds_alternative<in::Alfen>(variant)) {
    // The profile is checked before the first value is written; without it there is nothing to
    // bind to and no verification can be saved.
    if (!rt.charger_profile) return false;
    w.value_string(rt.config.modbus.ip);
    w.value_uint(rt.config.modbus.port);
    put_profile(w, *rt.charger_profile);
    return true;
  }
  // Timeouts and the stale limit count as part of the connection too: raising timeout_ms from 1000
  // to 2000 gives another digest, and the old proof no longer matches.
  if (const auto* k = std::get_if<in::KebaModbus>(&variant)) {
    w.begin_object();
    put(w, "type", "keba_modbus");
    put(w, "host", k->host);
    put(w, "port", k->port);
    put(w, "timeout_ms", k->timeout_ms);
    put(w, "stale_after_ms", k->stale_after_ms);
    w.end_object();
    return true;
  }
  if (const auto* wh = std::get_if<in::WarpHttp>(&variant)) {
    // The password is no part of the installation's identity, and its
    // unsalted digest would let a weak password be guessed offline.
    w.begin_object();
    put(w, "type", "warp_http");
    put(w, "url", wh->url);
    put(w, "username", wh->username);
    put(w, "meter_index", wh->meter_index);
    put(w, "timeout_ms", wh->timeout_ms);
    put(w, "stale_after_ms", wh->stale_after_ms);
    w.end_object();
    return true;
  }
  if (const auto* g = std::get_if<in::GoeHttp>(&variant)) {
    w.begin_object();
    put(w, "type", "goe_http");
    put(w, "url", g->url);
    put(w, "timeout_ms", g->timeout_ms);
    put(w, "stale_after_ms", g->stale_after_ms);
    w.end_object();
    return true;
  }
  if (const auto* p = std::get_if<in::PeblarModbus>(&variant)) {
    w.begin_object();
    put(w, "type", "peblar_modbus");
    put(w, "host", p->host);
    put(w, "port", p->port);
    put(w, "unit_id", p->unit_id);
    put(w, "timeout_ms", p->timeout_ms);
    put(w, "stale_after_ms", p->stale_after_ms);
    w.end_object();
    return true;
  }
  return false;  // Dummy, the clouds, Bender, the retired Peblar HTTP
}

// Blank text counts as missing. The result is a view into the caller's string, so that string must
// outlive it.
std::optional<std::string_view> trimmed_identity_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = core::trim_unicode_space(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

// Gives nothing when multiple relay charging is off, the installation is single-phase only, one of
// the three identity texts is blank, or the integration has no binding. Callers take that as: no
// proof possible.
std::optional<std::string> phase_verification_document(const DriverRuntime& rt,
                                                       const ports::ChargerIdentity& identity) {
  if (!rt.config.evcs.phase_switch.multiple_relay_charging || rt.config.controls.single_phase_only) {
    return std::nullopt;
  }
  const auto product = trimmed_identity_text(identity.model);
  const auto firmware = trimmed_identity_text(identity.firmware);
  const auto serial = trimmed_identity_text(identity.serial);
  if (!product || !firmware || !serial) return std::nullopt;
  JsonWriter doc(JsonWriter::Layout::Compact);
  doc.begin_array();
  doc.value_string("phase-verification-v1");
  // A false result drops the half-written document with the writer.
  if (!put_connection(doc, rt)) return std::nullopt;
  for (auto text : {*product, *firmware, *serial}) doc.value_string(text);
  doc.end_array();
  return std::move(doc).digest_text();
}

std::optional<std::string> phase_verification_binding(const DriverRuntime& rt,
                                                      const ports::ChargerIdentity& identity) {
  auto doc = phase_verification_document(rt, identity);
  if (!doc) return std::nullopt;
  return sha256_hex(*doc);
}

// Needs a complete identity and phase_support_confirmed already set, so callers set that flag
// first; with it unset the call does nothing.
void record_phase_verification(DriverRuntime& rt) {
  const auto& id = rt.identity;
  if (!id.model || !id.firmware || !id.serial || !rt.identity_complete || !rt.phase_support_confirmed) return;
  auto binding = phase_verification_binding(rt, id);
  if (!binding) return;
  // The same binding again is no news: the stored value stays and no event is sent, so repeated
  // switches do not save it again.
  if (rt.phase_verification && rt.phase_verification->version == 1 &&
      rt.phase_verification->binding == *binding) {
    return;
  }
  rt.phase_verification = persistence::PhaseVerification{1, std::move(*binding)};
  send_driver_event(rt.event_tx, persistence::event::PhaseVerification{rt.phase_verification});
  logging::log_info(rt.log, "Recorded verified 1P/3P switching for this charger and installation");
}

// Support falls back to unproven and GX control is released even when no proof was saved; the
// event and the warning come just when there was one to remove. A caller that wants Refused must
// set it after this call.
void clear_phase_verification(DriverRuntime& rt, std::string_view reason) {
  rt.phase_support = PhaseSupport::Unproven;
  rt.last_probe_failure.reset();
  rt.phase_support_confirmed = false;
  release_gx_control(rt);
  if (rt.phase_verification) {
    rt.phase_verification.reset();
    rt.phase_verification_restored = false;
    send_driver_event(rt.event_tx, persistence::event::PhaseVerification{std::nullopt});
    logging::log_warn(rt.log, fmt::format("Cleared saved phase-switch verification: {}", reason));
  }
}

}  // namespace corvane::driver
