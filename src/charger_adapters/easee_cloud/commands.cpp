/*
 * Decides whether a write may still be sent, then ties the cloud's answer to the response the
 * charger reports later. EaseeWriteGuard::check looks at the permit first and then at the shared
 * state under its mutex, returning the first condition that fails. parse_command_receipt turns an
 * HTTP answer into a receipt, or into an empty optional when there is nothing to wait for.
 * find_command_response searches the recorded responses for that receipt and takes no lock itself.
 */
#include "charger_adapters/easee_cloud/commands.hpp"

#include <algorithm>
#include <cstdint>

namespace corvane::charger_adapters::easee {
namespace {

using nlohmann::json;
using Kind = EaseeError::Kind;

constexpr std::uint64_t kTicksPerSecond = 10'000'000;

// Subtracts as unsigned because a signed difference can overflow, for instance between INT64_MIN
// and a positive value. With a = 5 and b = -3 the wrapped subtraction still yields 8.
std::uint64_t tick_distance(std::int64_t a, std::int64_t b) {
  const auto ua = static_cast<std::uint64_t>(a);
  const auto ub = static_cast<std::uint64_t>(b);
  return a > b ? ua - ub : ub - ua;
}

}  // namespace

EaseeResult<void> EaseeWriteGuard::check() const {
  if (auto ok = permit.check(); !ok) return Err(EaseeError::app(ok.error()));
  std::lock_guard lk(shared->state_mu);
  const auto& s = shared->state;
  // Being connected is not enough: after a drop and reconnect the flag is true again, but the
  // generation no longer equals the one this guard holds.
  if (!skip_connection_check && (!s.connected || s.generation != generation)) {
    return Err(EaseeError(Kind::ConnectionChanged));
  }
  if (require_fresh) {
    const auto now = shared->clock->now_monotonic();
    auto view = telemetry_view(s, now);
    using G = ports::TelemetryGroup;
    const auto& a = view.validity_of(G::Status);
    const auto& b = view.validity_of(G::Currents);
    const auto& c = view.validity_of(G::Powers);
    // The earliest of the three limits decides, and a limit equal to now already counts as stale.
    if (!a || !b || !c || !(now < std::min({*a, *b, *c}))) return Err(EaseeError(Kind::StaleControlData));
  }
  if (is_resume && !s.max_charger_current_a) return Err(EaseeError(Kind::ResumeOverBudget));
  // Equality passes: a maximum of 16 A fits a budget of 16 A but is refused at 10 A. The check
  // above has to come first, since it ensures the optional holds a value.
  if (is_resume && *s.max_charger_current_a > budget_a) {
    return Err(EaseeError::resume_over_budget(*s.max_charger_current_a, budget_a));
  }
  return {};
}

EaseeResult<std::optional<EaseeCommandReceipt>> parse_command_receipt(int status, const json& body,
                                                                      bool is_command,
                                                                      std::string_view charger_id) {
  if (status == 200) return std::optional<EaseeCommandReceipt>{};
  if (status != 202) return Err(EaseeError::http_status(static_cast<std::uint16_t>(status)));
  const json* object = &body;
  if (!is_command) {
    if (!body.is_array()) return Err(EaseeError(Kind::Malformed));
    if (body.empty()) return std::optional<EaseeCommandReceipt>{};
    if (body.size() > 1) return Err(EaseeError(Kind::Malformed));
    object = &body[0];
  }
  if (!object->is_object()) return Err(EaseeError(Kind::Malformed));
  auto ticks = object->find("ticks");
  if (ticks == object->end() || !(ticks->is_number_integer() || ticks->is_number_unsigned())) {
    return Err(EaseeError(Kind::Malformed));
  }
  std::int64_t t = 0;
  if (ticks->is_number_unsigned()) {
    if (ticks->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return Err(EaseeError(Kind::Malformed));
    t = static_cast<std::int64_t>(ticks->get<std::uint64_t>());
  } else {
    t = ticks->get<std::int64_t>();
  }
  // Zero ticks yields no receipt, and this is settled before device and commandId are looked at,
  // so neither can turn such an answer into an error.
  if (t == 0) return std::optional<EaseeCommandReceipt>{};
  auto device = object->find("device");
  if (t < 0 || (device != object->end() &&
                !(device->is_string() && device->get_ref<const std::string&>() == charger_id))) {
    return Err(EaseeError(Kind::IdentityMismatch));
  }
  auto id = object->find("commandId");
  if (id == object->end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > 0xFFFF) {
    if (!(id != object->end() && id->is_number_integer() && id->get<std::int64_t>() >= 0 &&
          id->get<std::int64_t>() <= 0xFFFF)) {
      return Err(EaseeError(Kind::Malformed));
    }
  }
  return std::optional<EaseeCommandReceipt>{
      EaseeCommandReceipt{t, static_cast<std::uint16_t>(id->get<std::int64_t>())}};
}

ResponseMatch find_command_response(const CommandResponses& responses, std::string_view charger_id,
                                    const EaseeCommandReceipt& receipt, std::uint64_t after_sequence,
                                    ports::UtcTime earliest) {
  auto eligible = [&](const RecordedResponse& r) {
    return r.sequence > after_sequence && r.response.serial_number == charger_id &&
           r.response.timestamp >= earliest;
  };
  for (const auto& r : responses.queue) {
    if (eligible(r) && r.response.ticks == receipt.ticks) {
      return r.response.was_accepted ? ResponseMatch::Accepted : ResponseMatch::Rejected;
    }
  }
  // Runs only once the whole queue held no exact tick match, so an exact match further back wins
  // over a near one. An id has just 65,536 values and can recur, hence the limit of one second of
  // ticks either way.
  for (const auto& r : responses.queue) {
    if (eligible(r) && r.response.id == receipt.command_id &&
        tick_distance(r.response.ticks, receipt.ticks) <= kTicksPerSecond) {
      return r.response.was_accepted ? ResponseMatch::Accepted : ResponseMatch::Rejected;
    }
  }
  return ResponseMatch::NotFound;
}

}  // namespace corvane::charger_adapters::easee
