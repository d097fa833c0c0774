// The proof of phase switching: the binding document over this charger and
// installation, and recording or clearing a saved verification.
#include "driver/evcs_phase/phase_switch.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/float_text.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "core/unicode_space.hpp"
#include "driver/runtime.hpp"
#include "driver/runtime_poll/poll_cycle.hpp"
#include "driver/runtime_poll/prefetch.hpp"
#include "driver/snapshot.hpp"
#include "driver/write_back.hpp"

namespace corvane::driver {

// --- verification

namespace {

// JSON texts as the binding document wants them.
void put_text(std::string& out, std::string_view text) {
  append_json_string(out, text);
}

void put_key(std::string& out, std::string_view key) {
  put_text(out, key);
  out += ':';
}

template <class N>
void put_number(std::string& out, N n) {
  out += std::to_string(n);
}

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

void put_profile(std::string& out, const charger_adapters::ChargerProfile& profile) {
  out += '{';
  put_key(out, "id");
  put_text(out, profile.id);
  out += ',';
  put_key(out, "name");
  put_text(out, profile.name);
  out += ',';
  put_key(out, "port");
  put_number(out, profile.port);
  out += ',';
  put_key(out, "status_mapping");
  out += '[';
  for (std::size_t i = 0; i < profile.status_mapping.size(); ++i) {
    if (i > 0) out += ',';
    const auto& m = profile.status_mapping[i];
    out += '{';
    put_key(out, "charger_status");
    put_text(out, m.charger_status);
    out += ',';
    put_key(out, "victron_status");
    put_number(out, static_cast<unsigned>(m.status));
    out += '}';
  }
  out += "],";
  put_key(out, "data_points");
  out += '{';
  const auto& names = charger_adapters::point_register_names();
  for (std::size_t i = 0; i < charger_adapters::kPointCount; ++i) {
    if (i > 0) out += ',';
    const auto& p = profile.points[i];
    put_key(out, names[i]);
    out += '{';
    put_key(out, "slave_id");
    put_number(out, static_cast<unsigned>(p.unit_id));
    out += ',';
    put_key(out, "address");
    put_number(out, p.address);
    out += ',';
    put_key(out, "count");
    put_number(out, p.count);
    out += ',';
    put_key(out, "type");
    put_text(out, value_type_name(p.value_type));
    if (p.scaled) {
      out += ',';
      put_key(out, "scale");
      out += std::isfinite(p.scale) ? float_json(p.scale) : std::string("null");
    }
    out += '}';
  }
  out += "}}";
}

// The connection part of the document; false for an integration without a
// binding.
bool put_connection(std::string& out, const DriverRuntime& rt) {
  namespace in = config::integration;
  const auto& variant = rt.config.charger_integration.as_variant();
  if (std::holds_alternative<in::Alfen>(variant)) {
    if (!rt.charger_profile) return false;
    put_text(out, rt.config.modbus.ip);
    out += ',';
    put_number(out, rt.config.modbus.port);
    out += ',';
    put_profile(out, *rt.charger_profile);
    return true;
  }
  if (const auto* k = std::get_if<in::KebaModbus>(&variant)) {
    out += R"({"type":"keba_modbus","host":)";
    put_text(out, k->host);
    out += R"(,"port":)";
    put_number(out, k->port);
    out += R"(,"timeout_ms":)";
    put_number(out, k->timeout_ms);
    out += R"(,"stale_after_ms":)";
    put_number(out, k->stale_after_ms);
    out += '}';
    return true;
  }
  if (const auto* w = std::get_if<in::WarpHttp>(&variant)) {
    // The password is no part of the installation's identity, and its
    // unsalted digest would let a weak password be guessed offline.
    out += R"({"type":"warp_http","url":)";
    put_text(out, w->url);
    out += R"(,"username":)";
    put_text(out, w->username);
    out += R"(,"meter_index":)";
    put_number(out, static_cast<unsigned>(w->meter_index));
    out += R"(,"timeout_ms":)";
    put_number(out, w->timeout_ms);
    out += R"(,"stale_after_ms":)";
    put_number(out, w->stale_after_ms);
    out += '}';
    return true;
  }
  if (const auto* g = std::get_if<in::GoeHttp>(&variant)) {
    out += R"({"type":"goe_http","url":)";
    put_text(out, g->url);
    out += R"(,"timeout_ms":)";
    put_number(out, g->timeout_ms);
    out += R"(,"stale_after_ms":)";
    put_number(out, g->stale_after_ms);
    out += '}';
    return true;
  }
  if (const auto* p = std::get_if<in::PeblarModbus>(&variant)) {
    out += R"({"type":"peblar_modbus","host":)";
    put_text(out, p->host);
    out += R"(,"port":)";
    put_number(out, p->port);
    out += R"(,"unit_id":)";
    put_number(out, static_cast<unsigned>(p->unit_id));
    out += R"(,"timeout_ms":)";
    put_number(out, p->timeout_ms);
    out += R"(,"stale_after_ms":)";
    put_number(out, p->stale_after_ms);
    out += '}';
    return true;
  }
  return false;  // Dummy, the clouds, Bender, the retired Peblar HTTP
}

std::optional<std::string_view> trimmed_identity_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = core::trim_unicode_space(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::optional<std::string> phase_verification_document(const DriverRuntime& rt,
                                                       const ports::ChargerIdentity& identity) {
  if (!rt.config.evcs.phase_switch.multiple_relay_charging || rt.config.controls.single_phase_only) {
    return std::nullopt;
  }
  const auto product = trimmed_identity_text(identity.model);
  const auto firmware = trimmed_identity_text(identity.firmware);
  const auto serial = trimmed_identity_text(identity.serial);
  if (!product || !firmware || !serial) return std::nullopt;
  std::string doc = "[";
  put_text(doc, "phase-verification-v1");
  doc += ',';
  if (!put_connection(doc, rt)) return std::nullopt;
  for (auto text : {*product, *firmware, *serial}) {
    doc += ',';
    put_text(doc, text);
  }
  doc += ']';
  return doc;
}

std::optional<std::string> phase_verification_binding(const DriverRuntime& rt,
                                                      const ports::ChargerIdentity& identity) {
  auto doc = phase_verification_document(rt, identity);
  if (!doc) return std::nullopt;
  return sha256_hex(*doc);
}

void record_phase_verification(DriverRuntime& rt) {
  const auto& id = rt.identity;
  if (!id.model || !id.firmware || !id.serial || !rt.identity_complete || !rt.phase_support_confirmed) return;
  auto binding = phase_verification_binding(rt, id);
  if (!binding) return;
  if (rt.phase_verification && rt.phase_verification->version == 1 &&
      rt.phase_verification->binding == *binding) {
    return;
  }
  rt.phase_verification = persistence::PhaseVerification{1, std::move(*binding)};
  send_driver_event(rt.event_tx, persistence::event::PhaseVerification{rt.phase_verification});
  logging::log_info(rt.log, "Recorded verified 1P/3P switching for this charger and installation");
}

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
