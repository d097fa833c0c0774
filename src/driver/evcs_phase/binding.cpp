// The proof of phase switching: the binding document over this charger and
// installation, and recording or clearing a saved verification.
#include "driver/evcs_phase/phase_switch.hpp"

#include <fmt/format.h>

#include "charger_adapters/factory/families.hpp"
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

// The connection part of the document, as the charger's family writes it;
// false for a family without a binding.
bool put_connection(JsonWriter& w, const DriverRuntime& rt) {
  const auto& family = charger_adapters::family_of(rt.config.charger_integration);
  if (!family.put_binding) return false;
  return family.put_binding(w, charger_adapters::BindingContext{rt.config, rt.charger_profile});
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
  JsonWriter doc(JsonWriter::Layout::Compact);
  doc.begin_array();
  doc.value_string("phase-verification-v1");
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
